# libFuzzer targets over the pure core: range specs, sidecar YAML, config.yaml texts and
# workspace paths. Included from the top-level CMakeLists.txt with VELMORA_FUZZ=ON, after
# velmora_core is defined; the sanitizers are already on.
#
# A clang that can compile the core (std::expected needs clang 16 or later with libstdc++ 12)
# builds the targets the usual way, with -fsanitize=fuzzer. With g++ (the compiler this
# project is built with) the core is instrumented with GCC's own coverage hooks
# (-fsanitize-coverage=trace-pc,trace-cmp) and linked with the libFuzzer engine of the
# installed clang runtime: coverage_bridge.cpp turns every trace-pc call into a hit on the
# engine's inline 8-bit edge counters, and the engine consumes the trace-cmp calls directly.

set(VELMORA_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz)
set(VELMORA_FUZZ_TARGETS ranges sidecar paths config)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(velmora_core PRIVATE -fsanitize=fuzzer-no-link)
  set(VELMORA_FUZZ_COMPILE -fsanitize=fuzzer-no-link)
  set(VELMORA_FUZZ_LINK -fsanitize=fuzzer)
  set(VELMORA_FUZZ_ENGINE "")
else()
  # The engine ships in clang's runtime directory (Debian: libclang-rt-NN-dev).
  set(engine_name libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
  find_program(VELMORA_CLANG NAMES clang clang-14 clang-15 clang-16)
  if(VELMORA_CLANG)
    execute_process(COMMAND ${VELMORA_CLANG} -print-file-name=${engine_name}
                    OUTPUT_VARIABLE engine_guess OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  file(GLOB engine_candidates /usr/lib/llvm-*/lib/clang/*/lib/linux/${engine_name})
  set(VELMORA_LIBFUZZER_ENGINE "")
  foreach(candidate ${engine_guess} ${engine_candidates})
    if(NOT VELMORA_LIBFUZZER_ENGINE AND EXISTS ${candidate})
      set(VELMORA_LIBFUZZER_ENGINE ${candidate})
    endif()
  endforeach()
  if(NOT VELMORA_LIBFUZZER_ENGINE)
    message(FATAL_ERROR "VELMORA_FUZZ needs the libFuzzer engine ${engine_name} (install clang and libclang-rt-14-dev)")
  endif()
  # The engine refuses GCC's trace-pc hook with a message and exit; its symbol is made
  # local so that the bridge's own definition serves the instrumented code instead.
  set(VELMORA_FUZZ_ENGINE ${CMAKE_BINARY_DIR}/libfuzzer_engine.a)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --localize-symbol=__sanitizer_cov_trace_pc
                          ${VELMORA_LIBFUZZER_ENGINE} ${VELMORA_FUZZ_ENGINE}
                  RESULT_VARIABLE objcopy_result)
  if(NOT objcopy_result EQUAL 0)
    message(FATAL_ERROR "objcopy could not prepare ${VELMORA_LIBFUZZER_ENGINE}")
  endif()

  set(VELMORA_FUZZ_COMPILE -fsanitize-coverage=trace-pc,trace-cmp)
  target_compile_options(velmora_core PRIVATE ${VELMORA_FUZZ_COMPILE})
  set(VELMORA_FUZZ_LINK "")
  add_library(velmora_coverage_bridge OBJECT ${VELMORA_FUZZ_DIR}/coverage_bridge.cpp)
  # The bridge runs on every edge: no coverage of itself, no sanitizer checks.
  target_compile_options(velmora_coverage_bridge PRIVATE -fno-sanitize=all -O2 ${VELMORA_WARNINGS})
endif()

foreach(name ${VELMORA_FUZZ_TARGETS})
  add_executable(fuzz_${name} ${VELMORA_FUZZ_DIR}/fuzz_${name}.cpp)
  target_compile_options(fuzz_${name} PRIVATE ${VELMORA_FUZZ_COMPILE} ${VELMORA_WARNINGS})
  target_link_libraries(fuzz_${name} PRIVATE velmora_core)
  if(VELMORA_FUZZ_ENGINE)
    target_sources(fuzz_${name} PRIVATE $<TARGET_OBJECTS:velmora_coverage_bridge>)
    target_link_libraries(fuzz_${name} PRIVATE ${VELMORA_FUZZ_ENGINE})
  else()
    target_link_options(fuzz_${name} PRIVATE ${VELMORA_FUZZ_LINK})
  endif()
endforeach()
