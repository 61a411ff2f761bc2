; Velmor's per-user Windows installer. Built by scripts/windows/installer.sh, which passes:
;   /DSOURCE_DIR=<install tree>  /DMANIFEST=<runtime-manifest.json of the matching release>
;   /DEXE_NAME=<executable>  /DVERSION=<X.Y.Z>  /DBUILD=<build number>  /DOUTPUT=<setup.exe>
;   and, when the build signs, /DAUTHENTICODE=<command that signs the file it is given>
;
; Everything goes below the user's own profile, so neither installing nor the self-update that
; later replaces these files ever needs administrator rights.
;
; Silent use:   setup.exe /S                     install (or update an existing install)
;               "Uninstall Velmor.exe" /S        remove the program, keep settings and token
;               "Uninstall Velmor.exe" /S /REMOVEUSERDATA   also remove config.json and the token
;
; Exit codes of a silent run: 0 done; 5 Velmor is running (nothing changed: installer/running.nsh);
; 6 the install folder cannot be written (setup.exe; nothing changed); 2 any other failure.

!ifndef SOURCE_DIR | MANIFEST | EXE_NAME | VERSION | BUILD | OUTPUT
  !error "build this with scripts/windows/installer.sh"
!endif

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!define PRODUCT "Velmor"
!define UNINSTALLER "Uninstall Velmor.exe"
; The uninstaller itself; "Uninstall Velmor.exe" is its launcher (installer/uninstall-launcher.nsi).
!define UNINSTALLER_DATA "Uninstall Velmor.dat"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmor"
; The client keeps config.json in %LOCALAPPDATA%\Velmor (Qt's AppConfigLocation) and the API token
; in the Credential Manager as a generic credential named "Velmor/apiToken" (QtKeychain names it by
; its key alone; a bare "apiToken" may be another program's, and is never touched here).
!define USER_DATA_DIR "$LOCALAPPDATA\Velmor"
!define TOKEN_TARGET "Velmor/apiToken"

Name "${PRODUCT}"
OutFile "${OUTPUT}"

; Reproducible: the same install tree gives the same setup.exe, whatever the file times of the
; folder it was built from (they would be stored with every file and set on the installed ones).
SetDateSave off

; Authenticode: when the build signs (installer.sh --authenticode), the uninstaller is signed
; before it goes into setup.exe, and setup.exe once it is written; or the detached signatures of
; an earlier build are attached to them (scripts/windows/authenticode.sh).
!ifdef AUTHENTICODE
  !uninstfinalize '${AUTHENTICODE} "%1" "installer/${UNINSTALLER}"' = 0
  !finalize '${AUTHENTICODE} "%1" "installer/setup.exe"' = 0
!endif
InstallDir "$LOCALAPPDATA\Programs\Velmor"
; An upgrade or a repair goes where the installed Velmor is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

; The application icon (client/app/velmor.ico, made by scripts/windows/make-icon.sh) on setup.exe
; and the uninstaller; the Start-menu entry and "Apps & features" take it from the installed exe.
!define MUI_ICON "${__FILEDIR__}/../client/app/velmor.ico"
!define MUI_UNICON "${__FILEDIR__}/../client/app/velmor.ico"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE LeaveInstallFolderPage
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; --- a running Velmor, the uninstaller's launcher, a folder that cannot be written ----------
!include "${__FILEDIR__}/running.nsh"
!insertmacro VELMOR_RUNNING_CHECK ""
!insertmacro VELMOR_RUNNING_CHECK "un."

!tempfile LAUNCHER
!makensis '-V2 -NOCD "-DOUTPUT=${LAUNCHER}" "-DEXE_NAME=${EXE_NAME}" "-DUNINSTALLER_DATA=${UNINSTALLER_DATA}" \
  "-DPRODUCT=${PRODUCT}" "-DICON=${MUI_UNICON}" "${__FILEDIR__}/uninstall-launcher.nsi"' = 0
; The launcher is what "Apps & features" and the Start menu start: signed like every other PE
; that ships, before it goes into setup.exe.
!ifdef AUTHENTICODE
  !system '${AUTHENTICODE} "${LAUNCHER}" "installer/uninstall-launcher.exe"' = 0
!endif

; The exit code of a silent install into a folder this user cannot write.
!define FOLDER_NOT_WRITABLE_EXIT_CODE 6

; Pushes 1 when this user can create files in the install folder, else 0. The test creates the
; folder if needed, and a file in it; whatever it created goes again.
Function IsInstallFolderWritable
  Push $0
  Push $1
  Push $2
  ; The nearest folder that exists already: the ones below it are made for the test only.
  StrCpy $1 $INSTDIR
  ${DoUntil} ${FileExists} "$1\*.*"
    ${GetParent} $1 $2
    ${IfThen} $2 == "" ${|} ${Break} ${|}
    StrCpy $1 $2
  ${Loop}
  StrCpy $0 0
  ClearErrors
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    CreateDirectory $INSTDIR
  ${EndIf}
  ${IfNot} ${Errors}
    ; A new file (never one that is there already), removed by the system when it is closed.
    System::Call 'kernel32::GetTickCount() i .r2'
    System::Call 'kernel32::CreateFileW(w "$INSTDIR\~velmor-write-test-$2.tmp", i 0x40000000, i 0, p 0, \
      i 1, i 0x04000000, p 0) p .r2'
    ${If} $2 P<> -1
      System::Call 'kernel32::CloseHandle(p r2)'
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  StrCpy $2 $INSTDIR
  ${DoUntil} $2 == $1
    ${IfThen} $2 == "" ${|} ${Break} ${|}
    RMDir $2 ; only when empty
    ${GetParent} $2 $2
  ${Loop}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Leaving the folder page: the chosen folder's own Velmor may run, and a per-user install
; cannot write every folder (C:\Program Files needs administrator rights, never asked for).
Function LeaveInstallFolderPage
  Call WaitUntilVelmorIsClosed
  Call IsInstallFolderWritable
  Pop $0
  ${If} $0 = 0
    MessageBox MB_OK|MB_ICONEXCLAMATION \
      "Velmor cannot be installed in$\r$\n$INSTDIR$\r$\n$\r$\nYour account cannot create files in this folder. Folders such as Program Files need administrator rights, which this installer does not ask for. Choose a folder of your own, such as $LOCALAPPDATA\Programs\Velmor."
    Abort ; stays on the page
  ${EndIf}
FunctionEnd

Function .onInit
  Call WaitUntilVelmorIsClosed
  ; A silent install shows no folder page: its folder (/D=) is checked here.
  ${If} ${Silent}
    Call IsInstallFolderWritable
    Pop $0
    ${If} $0 = 0
      SetErrorLevel ${FOLDER_NOT_WRITABLE_EXIT_CODE}
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd
; ---------------------------------------------------------------------------------------------

; Removes the files a runtime-manifest.json lists, then every folder that has become empty on the
; way up to the install folder. The manifest is the one the release or a later self-update left
; behind, so files an update added go as well; nothing outside the install folder is touched.
; The manifest is written by make-release.py with one path per line: `    "a/b.dll",`.
!macro REMOVE_LISTED un
Function ${un}RemoveListedFiles
  Exch $R9 ; "files" or "folders": the first pass deletes, the second removes emptied folders
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  ClearErrors
  FileOpen $R0 "$INSTDIR\runtime-manifest.json" r
  ${If} ${Errors}
    Goto done
  ${EndIf}
  loop:
    ClearErrors
    FileRead $R0 $R1
    ${If} ${Errors}
      Goto close
    ${EndIf}
    ; Trim the line down to the text between its quotes.
    StrCpy $R2 ""
    StrCpy $R3 0
    StrCpy $R4 0 ; 0 before the opening quote, 1 inside
    scan:
      StrCpy $R5 $R1 1 $R3
      StrCmp $R5 "" next
      IntOp $R3 $R3 + 1
      ${If} $R4 == 0
        ${If} $R5 == '"'
          StrCpy $R4 1
        ${EndIf}
        Goto scan
      ${EndIf}
      StrCmp $R5 '"' entry
      ${If} $R5 == "/"
        StrCpy $R5 "\"
      ${EndIf}
      StrCpy $R2 "$R2$R5"
      Goto scan
    entry:
    ; "files" itself is the only quoted text that is not an entry; leading separators, drive
    ; letters and ".." never lead out of the install folder.
    StrCmp $R2 "files" loop
    StrCmp $R2 "" loop
    StrCpy $R5 $R2 1
    StrCmp $R5 "\" loop
    Push $R2
    Push ".."
    Call ${un}Contains
    Pop $R5
    StrCmp $R5 1 loop
    Push $R2
    Push ":"
    Call ${un}Contains
    Pop $R5
    StrCmp $R5 1 loop
    ${If} $R9 == "files"
      Delete "$INSTDIR\$R2"
    ${Else}
      ${GetParent} "$INSTDIR\$R2" $R3
      ${DoWhile} $R3 != $INSTDIR
        RMDir $R3 ; only when empty
        ${GetParent} $R3 $R3
        StrLen $R4 $R3
        StrLen $R5 $INSTDIR
        ${IfThen} $R4 < $R5 ${|} ${Break} ${|}
      ${Loop}
    ${EndIf}
    Goto loop
    next:
    Goto loop
  close:
  FileClose $R0
  done:
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
  Pop $R9
FunctionEnd

; Pushes 1 if the first string holds the second, else 0.
Function ${un}Contains
  Exch $R1 ; needle
  Exch
  Exch $R0 ; haystack
  Push $R2
  Push $R3
  Push $R4
  StrLen $R3 $R1
  StrCpy $R4 0
  ${Do}
    StrCpy $R2 $R0 $R3 $R4
    ${If} $R2 == ""
      StrCpy $R0 0
      ${Break}
    ${EndIf}
    ${If} $R2 == $R1
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Function ${un}RemoveInstalledRelease
  Push "files"
  Call ${un}RemoveListedFiles
  Push "folders"
  Call ${un}RemoveListedFiles
  Delete "$INSTDIR\runtime-manifest.json"
FunctionEnd
!macroend
!insertmacro REMOVE_LISTED ""
!insertmacro REMOVE_LISTED "un."

Section "Velmor" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; An earlier install or update: its files go first, so none of them outlives the release that
  ; brought it.
  Call RemoveInstalledRelease
  File /r "${SOURCE_DIR}/*"
  ; The same manifest as the release archive's, so the first self-update knows what is installed.
  File "/oname=runtime-manifest.json" "${MANIFEST}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER_DATA}"
  File "/oname=${UNINSTALLER}" "${LAUNCHER}"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  ; The icon of "Apps & features": the first icon of the installed exe, "path,index" unquoted.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "un.Velmor" UnSecMain
  SectionIn RO
  Call un.RemoveInstalledRelease
  Delete "$INSTDIR\${UNINSTALLER_DATA}"
  Delete "$INSTDIR\${UNINSTALLER}" ; fails while its launcher runs, which then moves it away
  RMDir "$INSTDIR" ; only when nothing else is left in it
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Off unless the user ticks it or passes /REMOVEUSERDATA.
Section /o "un.Settings and stored API token" UnSecUserData
  Delete "${USER_DATA_DIR}\config.json"
  RMDir "${USER_DATA_DIR}"
  System::Call 'advapi32::CredDeleteW(w "${TOKEN_TARGET}", i 1, i 0) i .r0'
  Call un.RemoveOwnRecordUnderSharedName
SectionEnd

; An earlier Velmor kept the token under the bare name "apiToken", which other programs use too;
; Velmor moves it to its own name when it next starts. Still there (not started since an
; upgrade), it goes only when it is Velmor's record: {"origin":"...","token":"..."}, as written
; by StoredToken::toEntry; anything else under that name is another program's.
Function un.RemoveOwnRecordUnderSharedName
  System::Call 'advapi32::CredReadW(w "apiToken", i 1, i 0, *p .r1) i .r0'
  ${If} $0 = 0
    Return
  ${EndIf}
  ; CREDENTIALW on x64: Flags, Type, TargetName, Comment, LastWritten, CredentialBlobSize,
  ; (4 bytes of padding), CredentialBlob.
  System::Call '*$1(i, i, p, p, l, i .r2, i, p .r3)'
  StrCpy $4 ""
  ${If} $2 > 0
  ${AndIf} $2 < 1000 ; a record is far shorter, and longer text would not fit an NSIS string
    System::Call '*$3(&m$2 .r4)'
  ${EndIf}
  System::Call 'advapi32::CredFree(p r1)'
  ; Its shape: those two fields in that order, eight quotes in all (an origin and a token hold
  ; none), no escapes.
  StrCpy $5 0 ; quotes
  StrCpy $6 0 ; position
  ${Do}
    StrCpy $7 $4 1 $6
    ${IfThen} $7 == "" ${|} ${Break} ${|}
    ${IfThen} $7 == '"' ${|} IntOp $5 $5 + 1 ${|}
    ${IfThen} $7 == "\" ${|} IntOp $5 $5 + 100 ${|}
    IntOp $6 $6 + 1
  ${Loop}
  StrCpy $7 0 ; where the separator between the two is: after a non-empty origin
  StrCpy $6 12
  ${Do}
    StrCpy $8 $4 11 $6
    ${IfThen} $8 == "" ${|} ${Break} ${|}
    ${IfThen} $8 S== '","token":"' ${|} StrCpy $7 $6 ${|}
    IntOp $6 $6 + 1
  ${Loop}
  StrLen $6 $4
  IntOp $6 $6 - 14 ; the separator's place before a one-character token and the closing '"}'
  StrCpy $8 $4 11
  StrCpy $9 $4 "" -2
  ${If} $8 S== '{"origin":"'
  ${AndIf} $9 S== '"}'
  ${AndIf} $5 = 8
  ${AndIf} $7 > 0
  ${AndIf} $7 <= $6
    System::Call 'advapi32::CredDeleteW(w "apiToken", i 1, i 0) i .r0'
  ${EndIf}
FunctionEnd

Function un.onInit
  Call un.WaitUntilVelmorIsClosed
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEUSERDATA" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnSecUserData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

!delfile "${LAUNCHER}"
