"""Stand-in for the SDK's utils package (the platform side is not part of this repository)."""
