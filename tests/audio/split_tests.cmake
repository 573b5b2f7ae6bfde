# split tests of the audio component
