# Assembles the page sources into one HTML document and a C++ source that
# embeds it. Run with:
#   cmake -DSRC=<web dir> -DHTML=<out.html> -DCC=<out.cc> -DVERSION=<x.y.z> -P assemble.cmake
# VERSION (the project's version, from CMakeLists.txt) replaces the page's
# <!--VERSION--> marker.
if(NOT VERSION)
  message(FATAL_ERROR "assemble.cmake: VERSION is not set")
endif()
file(READ "${SRC}/page.html" page)
file(READ "${SRC}/styles.css" styles)
set(script "")
foreach(part core.js adapters.js dom.js photos.js backup.js receipt.js paper.js snapshots.js
             vendor/JsBarcode.code128.min.js controller.js)
  file(READ "${SRC}/${part}" text)
  string(APPEND script "${text}\n")
endforeach()
# The style sheet goes into two blocks: the page's layout, and from the
# marker on the rules of the panels that lie over the page.
set(marker "/*@PANEL-STYLES@*/")
string(FIND "${styles}" "${marker}" at)
if(at EQUAL -1)
  set(panelStyles "")
else()
  string(LENGTH "${marker}" markerLength)
  math(EXPR rest "${at} + ${markerLength}")
  string(SUBSTRING "${styles}" ${rest} -1 panelStyles)
  string(SUBSTRING "${styles}" 0 ${at} styles)
endif()
# string(REPLACE) treats neither text as a pattern, so "$" and "\" in the
# sources are copied as they are.
string(REPLACE "/*@STYLES@*/" "${styles}" page "${page}")
string(REPLACE "${marker}" "${panelStyles}" page "${page}")
string(REPLACE "<!--VERSION-->" "${VERSION}" page "${page}")
string(REPLACE "/*@SCRIPT@*/" "${script}" page "${page}")
file(WRITE "${HTML}" "${page}")

file(READ "${HTML}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${CC}" "// Generated from web/ by assemble.cmake. Do not edit.\n#include \"app/page.h\"\n\nnamespace pos {\nnamespace {\nconst unsigned char kPage[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view embeddedPage() {\n  return std::string_view(reinterpret_cast<const char*>(kPage), ${size});\n}\n\n}  // namespace pos\n")
