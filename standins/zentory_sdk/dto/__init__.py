"""Stand-in for the SDK's dto package (the platform side is not part of this repository)."""
