"""Stand-in for the platform's model records: the integer codes of chat message roles."""

from enum import IntEnum


class Role2Int(IntEnum):
    SYSTEM = 0
    USER = 1
    ASSISTANT = 2
    TOOL = 3
