# cmake -DPAGE=file -P ManPageWithoutMachine.cmake
# dictra-local's --help says how many cores and decoders the machine it runs
# on has; a manual page made from it on the build machine would state that
# machine's figures as if they were everyone's. They are taken out here, and
# the page says where to read them instead.
file(READ "${PAGE}" text)
string(REGEX REPLACE "; here [0-9]+ cores and, at the default [^,]*, [0-9]+ decoders\\)"
       "; dictra-local \\\\-\\\\-help shows the figures of the machine it runs on)" text "${text}")
file(WRITE "${PAGE}" "${text}")
