"""Stand-in for the platform client's errors (the platform side is not part of this repository)."""


class ApiException(Exception):
    """A platform call failed."""

    def __init__(self, message: str, status: int = 500):
        super().__init__(message)
        self.status = status


class NotFoundException(ApiException):
    """The platform holds no resource at the path asked for."""

    def __init__(self, message: str):
        super().__init__(message, status=404)
