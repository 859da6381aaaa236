"""Stand-in for the SDK's inference-server metrics helpers."""
