# Writes the English word list that sentence casing reads: the lower-case words of a system word
# list made of a to z and the apostrophe, 1 to 19 characters, without the pronoun "i", in byte
# order without repeats, each followed by a line feed.
# Run as: cmake -DINPUT=<word list> -DOUTPUT=<file.txt> -P english_words.cmake
file(STRINGS "${INPUT}" lines ENCODING UTF-8 REGEX "^[a-z']+$")
set(words "")
foreach(line IN LISTS lines)
  string(LENGTH "${line}" length)
  if(length LESS_EQUAL 19 AND NOT line STREQUAL "i")
    list(APPEND words "${line}")
  endif()
endforeach()
list(SORT words COMPARE STRING CASE SENSITIVE ORDER ASCENDING)
list(REMOVE_DUPLICATES words)
list(JOIN words "\n" body)
file(WRITE "${OUTPUT}.tmp" "${body}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
