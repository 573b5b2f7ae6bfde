# transcribe tests of the audio component
