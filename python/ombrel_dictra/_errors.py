"""The package's exceptions, which the native modules raise."""


class DictraError(Exception):
    """Base of this package's exceptions."""


class SubmissionError(DictraError):
    """Outcome.raise_for_status(): no 2xx answer. .outcome is the Outcome."""

    def __init__(self, message, outcome):
        super().__init__(message)
        self.outcome = outcome

    @property
    def status(self):
        return self.outcome.status


class TranscriptionError(DictraError):
    """Transcription.raise_for_status(): not every piece was heard. .transcription is the Transcription."""

    def __init__(self, message, transcription):
        super().__init__(message)
        self.transcription = transcription
