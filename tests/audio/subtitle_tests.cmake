# subtitle tests of the audio component
