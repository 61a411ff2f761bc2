; Finds a running Velmor before setup.exe, the uninstaller or its launcher touches a file.
; Included by installer/velmor.nsi and installer/uninstall-launcher.nsi; needs EXE_NAME and
; LogicLib.
;
; Two signs, either of which is enough:
;   - the mutex every running Velmor holds, Local\VelmorSingleInstance (one per user session,
;     wherever that Velmor was started from);
;   - the install folder's own executable cannot be opened for writing, as Windows keeps a
;     running program's file: this is how a release from before that mutex is found, and so the
;     very upgrade that brings the mutex.
; Interactive, the user closes Velmor and chooses Retry, or Cancel; silent (/S), or on Cancel,
; the program ends at once with exit code 5 and nothing changed.

!define VELMOR_RUNNING_EXIT_CODE 5

!macro VELMOR_RUNNING_CHECK un
Function ${un}WaitUntilVelmorIsClosed
  Push $0
  Push $1
  retry:
  StrCpy $1 0
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\VelmorSingleInstance") p .r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $1 1
  ${ElseIf} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ClearErrors
    FileOpen $0 "$INSTDIR\${EXE_NAME}" a ; opened, never written
    ${If} ${Errors}
      StrCpy $1 1
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
  ${If} $1 = 1
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Velmor is running. Close Velmor, then choose Retry.$\r$\n$\r$\nCancel stops here; nothing has been changed." \
      /SD IDCANCEL IDRETRY retry
    SetErrorLevel ${VELMOR_RUNNING_EXIT_CODE}
    Quit
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
