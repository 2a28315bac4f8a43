# How the program is linked, and with it the benchmarks' bare loop that stands beside it.
# The sanitizers' run-times take the C++ run-time linked in as well as shared; a fully static
# link they cannot take, so a sanitized build keeps the C library shared.
function(darerod_program_linking target)
    # Every symbol bound at the start, on the stack the loader has used anyway: bound lazily,
    # each first call of a library function saves the processor's whole register state on
    # the stack below the call, a page deeper than the program itself ever goes. Full RELRO
    # as well.
    target_link_options(${target} PRIVATE LINKER:-z,now)
    if(DAREROD_STATIC AND NOT DAREROD_SANITIZE)
        # Position-independent still, so the program's addresses differ at every start.
        target_link_options(${target} PRIVATE -static-pie)
    elseif(DAREROD_STATIC_RUNTIME OR DAREROD_STATIC)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endfunction()

# Every target whose code goes into the program. A caller is a process of its own, so what
# the C++ run-time keeps in each counts once a caller: without exceptions none of its
# unwinding, exception objects and their emergency pool (malloc'd at start), nor the
# demangler of the verbose terminate handler, is linked in. The program throws nothing and
# allocates nothing; the only way it ends is by its own exit. The virtual device, for tests
# only, throws through this code to end a run; its frames hold nothing to destroy.
function(darerod_program_code target)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-threadsafe-statics)
    # A frame's short copies stay loops of our own: GCC would otherwise turn them into calls of
    # the C library's memcpy and memset, each on a page of the library's that a frame would
    # reach into after every sleep.
    target_compile_options(${target} PRIVATE
        $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>)
endfunction()
