# velmora_c_literal(FILE out_literal out_size): the bytes of FILE as the body of a C++
# string literal ("\x..", 16 bytes per source line, which keeps the compiler fast) and
# their count. Included by the build-time embedding scripts.
function(velmora_c_literal file out_literal out_size)
    set(line16 "")
    foreach(n RANGE 1 32)
        string(APPEND line16 "[0-9a-f]")
    endforeach()
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "(${line16})" "\\1\"\n    \"" split "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${split}")
    set(${out_literal} "\"${escaped}\"" PARENT_SCOPE)
    set(${out_size} ${size} PARENT_SCOPE)
endfunction()
