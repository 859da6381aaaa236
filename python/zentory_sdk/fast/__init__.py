"""Native core of the SDK: one extension module per file."""
