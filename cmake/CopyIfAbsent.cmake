# cmake -DFROM=<file> -DTO=<file> -P CopyIfAbsent.cmake: copies FROM to TO unless TO exists.
if(NOT EXISTS "${TO}")
  file(COPY_FILE "${FROM}" "${TO}")
endif()
