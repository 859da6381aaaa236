"""Stand-in for the SDK's exceptions package (the platform side is not part of this repository)."""
