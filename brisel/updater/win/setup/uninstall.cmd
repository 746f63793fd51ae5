@echo off
rem Deletes the directory named by --dir once the processes using it have
rem ended: uninstall starts this script and exits.
echo %1 %2
if not "%~1"=="--dir" (
  echo "Invalid switch."
  exit 1
)
rem Only directories of the updater are ever deleted.
echo %2| find "\Brackenfold\QuorviaUpdater" >nul
if errorlevel 1 (
  echo "Invalid argument."
  exit 2
)
set /a attempts=0
:retry
rem About one second.
ping -n 2 127.0.0.1 >nul
rmdir /s /q %2 2>nul
if not exist %2 exit 0
set /a attempts+=1
if %attempts% lss 30 goto retry
exit 3
