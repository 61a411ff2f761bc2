; "Uninstall Velmor.exe": starts the uninstaller and waits for it, so that whoever started the
; uninstall (a person, "Apps & features", a deployment tool running it with /S) gets its exit
; code. An NSIS uninstaller started by its own name copies itself to TEMP, starts the copy and
; ends at once with 0, before the copy has done or refused anything; this launcher does that
; copy itself and waits. Compiled by installer/velmor.nsi, which passes:
;   /DOUTPUT=<launcher.exe>  /DEXE_NAME=<Velmor.exe>  /DUNINSTALLER_DATA=<the uninstaller's file>
;   /DPRODUCT=Velmor  [/DICON=<icon>]
; Exit codes: the uninstaller's (0 done, 1 cancelled, 2 failed, 5 Velmor is running), or 5
; from this launcher's own check, or 2 when the uninstaller's file is missing.
; Its only option of its own, /FINISH=, is for its copy in TEMP (see Finish below).

!ifndef OUTPUT | EXE_NAME | UNINSTALLER_DATA | PRODUCT
  !error "compiled by installer/velmor.nsi"
!endif

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true
!ifdef ICON
  Icon "${ICON}"
!endif

Name "${PRODUCT}"
OutFile "${OUTPUT}"
Caption "Uninstall ${PRODUCT}"

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "${__FILEDIR__}/running.nsh"
!insertmacro VELMOR_RUNNING_CHECK ""

; No page is ever shown: everything happens in .onInit, which always quits.
Section
SectionEnd

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/FINISH=" $1
  ${IfNot} ${Errors}
    Call Finish
  ${EndIf}
  StrCpy $INSTDIR $EXEDIR
  Call WaitUntilVelmorIsClosed
  ${IfNot} ${FileExists} "$INSTDIR\${UNINSTALLER_DATA}"
    MessageBox MB_OK|MB_ICONSTOP \
      "The uninstaller's own file is missing from$\r$\n$INSTDIR$\r$\n$\r$\nInstall ${PRODUCT} again, then uninstall it." \
      /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; Run from TEMP, in place (_?=), the copy can remove every file of the install folder but this
  ; one, which is running.
  InitPluginsDir
  ClearErrors
  CopyFiles /SILENT "$INSTDIR\${UNINSTALLER_DATA}" "$PLUGINSDIR\Uninstall ${PRODUCT}.exe"
  ${IfNot} ${Errors}
    ExecWait '"$PLUGINSDIR\Uninstall ${PRODUCT}.exe" $0 _?=$INSTDIR' $1
  ${EndIf}
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "The uninstaller could not be started from $PLUGINSDIR." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; The uninstall went through when the uninstaller removed its own file. This file, running,
  ; cannot be removed by anyone until it ends: a copy of it in TEMP waits for that, removes it
  ; and the emptied install folder, and is left in TEMP (as NSIS leaves its uninstallers' copies).
  ${If} $1 = 0
  ${AndIfNot} ${FileExists} "$INSTDIR\${UNINSTALLER_DATA}"
    StrCpy $2 "$TEMP\~${PRODUCT}-uninstall-finish.exe"
    Delete $2 ; an earlier uninstall's
    ClearErrors
    CopyFiles /SILENT "$EXEPATH" $2
    ${IfNot} ${Errors}
      Exec '"$2" /FINISH="$EXEPATH"'
    ${EndIf}
  ${EndIf}
  SetErrorLevel $1
  Quit
FunctionEnd

; /FINISH=<the launcher in the install folder>: removes it as soon as it has ended (tries for a
; minute), then its folder when that is empty.
Function Finish
  ${GetParent} $1 $2
  StrCpy $3 0
  ${Do}
    Delete $1
    ${IfNot} ${FileExists} $1
    ${OrIf} $3 >= 600
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $3 $3 + 1
  ${Loop}
  RMDir $2 ; only when nothing else is left in it
  Quit
FunctionEnd
