# How the program is linked, and with it the benchmarks' bare loop that stands beside it.
# The sanitizers bring run-times of their own that expect the shared C++ run-time: a sanitized
# build links as the compiler does by default.
function(darerod_program_linking target)
    if(DAREROD_SANITIZE)
        return()
    endif()
    if(DAREROD_STATIC)
        target_link_options(${target} PRIVATE -static)
    elseif(DAREROD_STATIC_RUNTIME)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endfunction()
