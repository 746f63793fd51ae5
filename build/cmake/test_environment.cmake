# Read by ctest before it runs a test of this build (TEST_INCLUDE_FILES): the
# tests and what they start, Wine among them, get the locale of
# build/wine/locale.sh (C.UTF-8 through LANG alone) whoever starts ctest.
foreach(variable LC_ALL LC_CTYPE LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY
                 LC_MESSAGES LC_PAPER LC_NAME LC_ADDRESS LC_TELEPHONE
                 LC_MEASUREMENT LC_IDENTIFICATION LANGUAGE)
  unset(ENV{${variable}})
endforeach()
set(ENV{LANG} C.UTF-8)
