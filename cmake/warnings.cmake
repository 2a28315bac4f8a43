# One place for the compiler warnings: every target of the project calls this.
# DAREROD_WERROR (on in the project's presets) makes them errors; a plain build of a release
# or a distribution's build only shows them, so a newer compiler's new warning never stops it.
function(darerod_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion)
    if(DAREROD_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
