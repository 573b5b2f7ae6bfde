# decode tests of the audio component
