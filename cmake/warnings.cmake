# One place for the compiler warnings: every target of the project calls this.
function(darerod_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Werror)
endfunction()
