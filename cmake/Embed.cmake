# terminal_embed_file(<library> <symbol> <file>)
#
# Packs one file (a path, usually one the build makes) into <library> at
# build time as the bytes between the C symbols <symbol> and <symbol>_end,
# placed with the assembler's .incbin; the object is rebuilt whenever the
# file changes. Declare them as
#   extern "C" const char <symbol>[]; extern "C" const char <symbol>_end[];
function(terminal_embed_file library symbol file)
  string(REPLACE "\\" "\\\\" quoted "${file}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp")
  set(text "// Made by cmake/Embed.cmake; do not edit.\n__asm__(\n")
  string(APPEND text "    \".pushsection .rodata.${symbol},\\\"a\\\"\\n\"\n")
  string(APPEND text "    \".globl ${symbol}\\n.hidden ${symbol}\\n.balign 16\\n${symbol}:\\n\"\n")
  string(APPEND text "    \".incbin \\\"${quoted}\\\"\\n\"\n")
  string(APPEND text "    \".globl ${symbol}_end\\n.hidden ${symbol}_end\\n${symbol}_end:\\n\"\n")
  string(APPEND text "    \".popsection\\n\");\n")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
  target_sources(${library} PRIVATE "${out}")
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${file}")
endfunction()
