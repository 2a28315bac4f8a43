# How the program is linked, and with it the benchmarks' bare loop that stands beside it.
# The sanitizers' run-times take the C++ run-time linked in as well as shared; a fully static
# link they cannot take, so a sanitized build keeps the C library shared.
function(darerod_program_linking target)
    if(DAREROD_STATIC AND NOT DAREROD_SANITIZE)
        # Position-independent still, so the program's addresses differ at every start.
        target_link_options(${target} PRIVATE -static-pie)
    elseif(DAREROD_STATIC_RUNTIME OR DAREROD_STATIC)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endfunction()
