# decode: sources of ombrel_audio (see CMakeLists.txt)
