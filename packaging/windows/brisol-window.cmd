@echo off
rem brisol.exe for the Windows desktop. Each file dropped onto this script is rewritten in place;
rem started without files, brisol asks for both names. Either way the window waits for a key
rem before it closes. The exit status is brisol's: 1 if any file failed.
rem
rem Names are only ever used as "%~1": the quotes keep blanks, & and ^ literal, the expanded
rem text is not expanded again, and with delayed expansion off ! is an ordinary character.
setlocal DisableDelayedExpansion
rem shift moves %0 along with the names, so the program's path is taken first.
set "brisol=%~dp0brisol.exe"
set status=0
if "%~1"=="" goto ask

:next
echo "%~1"
"%brisol%" "%~1" "%~1"
if errorlevel 1 set status=1
shift
if not "%~1"=="" goto next
goto done

:ask
"%brisol%"
if errorlevel 1 set status=1

:done
pause
rem A plain exit, not exit /b: Explorer quotes a dropped name only when it holds a blank, so cmd
rem splits a name like a&b.hex at the & and would run the rest as a command once this ends.
exit %status%
