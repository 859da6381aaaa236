"""Stand-in for the platform's preprocessor records."""

from dataclasses import dataclass, field
from typing import List


@dataclass
class Package:
    """An installed package that packaged code needs, with the packages it depends on."""

    name: str
    version: str
    dependencies: List[str] = field(default_factory=list)
