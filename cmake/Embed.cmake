# terminal_embed_tree(<library> <directory>)
#
# Packs every file below <directory> (a path below the source root) into
# <library> at build time: one read-only blob in the program's data, each
# file's bytes placed with the assembler's .incbin, and an index of paths
# ("frontend-dist/index.html") to byte ranges that embed::Files() returns.
# Files added or removed are found at the next build (the glob is checked
# on every build); an edited file rebuilds only the blob.
function(terminal_embed_tree library directory)
  file(GLOB_RECURSE embedded LIST_DIRECTORIES false CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${directory}/*)
  list(SORT embedded)
  set(asm "")
  set(externs "")
  set(entries "")
  set(i 0)
  foreach(rel IN LISTS embedded)
    set(abs "${CMAKE_SOURCE_DIR}/${rel}")
    string(REPLACE "\\" "\\\\" quoted "${abs}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    string(APPEND asm "    \".globl terminal_embedded_${i}\\n.hidden terminal_embedded_${i}\\n.balign 16\\n\"\n")
    string(APPEND asm "    \"terminal_embedded_${i}:\\n.incbin \\\"${quoted}\\\"\\n\"\n")
    string(APPEND asm "    \".globl terminal_embedded_${i}_end\\n.hidden terminal_embedded_${i}_end\\n\"\n")
    string(APPEND asm "    \"terminal_embedded_${i}_end:\\n\"\n")
    string(APPEND externs "extern \"C\" const char terminal_embedded_${i}[];\n")
    string(APPEND externs "extern \"C\" const char terminal_embedded_${i}_end[];\n")
    string(REPLACE "\\" "\\\\" name "${rel}")
    string(REPLACE "\"" "\\\"" name "${name}")
    string(APPEND entries "    {\"${name}\", {terminal_embedded_${i}, "
                          "static_cast<std::size_t>(terminal_embedded_${i}_end - terminal_embedded_${i})}},\n")
    list(APPEND depends "${abs}")
    math(EXPR i "${i} + 1")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${library}_files.cpp")
  set(text "// Made by cmake/Embed.cmake from ${directory}/; do not edit.\n#include \"embed/embed.hpp\"\n\n")
  if(i GREATER 0)
    string(APPEND text "__asm__(\n    \".pushsection .rodata.terminal_embedded,\\\"a\\\"\\n\"\n${asm}    \".popsection\\n\");\n\n")
  endif()
  string(APPEND text "${externs}\nnamespace embed {\n\nstd::span<const File> Files() {\n")
  if(i GREATER 0)
    string(APPEND text "  static const File kFiles[] = {\n${entries}  };\n  return kFiles;\n")
  else()
    string(APPEND text "  return {};\n")
  endif()
  string(APPEND text "}\n\n}  // namespace embed\n")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
  target_sources(${library} PRIVATE "${out}")
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${depends}")
endfunction()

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
