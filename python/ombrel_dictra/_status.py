"""The Status enum, which the native module hands back (imported at the
first status read: enum costs a few milliseconds at start)."""
import enum


class Status(enum.Enum):
    """What became of a submission; each value is the library's own name."""

    OK = "Ok"  #: an answer arrived, whatever its HTTP status
    INVALID_ARGUMENT = "InvalidArgument"  #: empty path or audio, or a refused configuration
    FILE_ERROR = "FileError"  #: the recording cannot be read
    TRANSPORT_ERROR = "TransportError"  #: no complete answer: connect, TLS, reset, ...
    TIMEOUT = "Timeout"  #: no complete answer within the time limit
    INTERNAL_ERROR = "InternalError"  #: no memory, no randomness, signing impossible
    CANCELLED = "Cancelled"  #: cancel() (or the pool's) stopped it
    ANSWER_TOO_LARGE = "AnswerTooLarge"  #: the answer passed the answer limit


# In the library's order: the native module maps its codes through this.
BY_CODE = tuple(Status)
