; The per-user set-up program of the Windows program (NSIS). Built by make_setup.sh:
;   makensis -DPROGRAM=<the program file> -DVERSION=x.y.z -DOUTFILE=<set-up file> setup.nsi
; It needs no administrator: the program lives in the user's own %LOCALAPPDATA%\Programs, where
; its self-update may replace it, and every registry value goes to the user's own hive.
;
; Switches besides NSIS's own (/S silent, /D=folder): /AUTOSTART picks the start at sign-in in a
; silent set-up.
;
; With -DSIGN=<command> (make_setup.sh, when a certificate is given), the uninstaller is signed
; while the set-up is built: Windows with Smart App Control runs no unsigned image, and the
; uninstaller is written on the player's machine from the set-up's own bytes. The plugins the
; set-up unpacks come from -DSIGNED_PLUGINS, a signed copy of NSIS's own.

Unicode true
Target amd64-unicode
; The manifest asks for asInvoker: everything goes to the user's own folders and hive.
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
; A file that cannot be written fails the set-up; it never goes on with the old file in place.
AllowSkipFiles off

!ifdef SIGN
  ; Without a comparison makensis ignores the command's status and packs the unsigned
  ; uninstaller: a signer that fails must stop the build.
  !uninstfinalize '${SIGN} "%1"' = 0
!endif
!ifdef SIGNED_PLUGINS
  !addplugindir /amd64-unicode "${SIGNED_PLUGINS}"
!endif

!include MUI2.nsh
!include Sections.nsh
!include FileFunc.nsh

!ifndef PROGRAM
  !error "PROGRAM (the program file) must be defined"
!endif
!ifndef VERSION
  !error "VERSION must be defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE (the set-up file to write) must be defined"
!endif

!define EXE "TolveraReforgedCompanion.exe"
!define DISPLAY_NAME "톨베라 리포지드"
!define KEY_NAME "TolveraReforgedCompanion"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${KEY_NAME}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALLER "uninstall.exe"
; Where the runtime registers itself, machine-wide or for the user ("pv": its version).
!define WEBVIEW_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

!define TEXT_RUNTIME_MISSING "톨베라 리포지드는 화면을 보여 주는 데 Microsoft Edge WebView2 런타임이 필요하지만, 이 컴퓨터에서 찾지 못했습니다.$\r$\n$\r$\n설치는 계속됩니다. https://developer.microsoft.com/microsoft-edge/webview2/ 에서 Evergreen Bootstrapper를 내려받아 런타임을 설치한 뒤 시작 메뉴의 '톨베라 리포지드'로 실행하세요."
!define TEXT_STILL_RUNNING "실행 중인 톨베라 리포지드를 종료하지 못했습니다. 알림 영역 아이콘의 메뉴에서 '완전히 종료'를 누른 뒤 다시 시도하세요."
!define TEXT_AUTOSTART "Windows에 로그인하면 알림 영역에서 시작"
!define TEXT_OTHER_SETUP "톨베라 리포지드의 다른 설치 또는 제거가 진행 중입니다. 그 작업이 끝난 뒤 다시 시도하세요."
!define TEXT_CANNOT_WRITE "톨베라 리포지드의 파일을 쓰지 못했습니다. 컴퓨터를 다시 시작한 뒤 다시 시도하세요."
!define DIAGNOSE_NAME "톨베라 리포지드 진단"
; One set-up or uninstaller at a time, for the user's session.
!define SETUP_MUTEX "TolveraReforgedCompanion-setup"

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${KEY_NAME}"
; A reinstall or upgrade goes where the player put the program before (/D= or the folder page).
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${DISPLAY_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Tolvera Reforged Companion"
VIAddVersionKey /LANG=0 "FileDescription" "Tolvera Reforged Companion Setup"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Tolvera Reforged Companion"

Var RuntimeMissing

!define MUI_ICON "${__FILEDIR__}\..\resources\icon.ico"
!define MUI_UNICON "${__FILEDIR__}\..\resources\icon.ico"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Korean"

; A copy that runs (an earlier installation, or the one being removed) ends before its file goes.
; The program given asks it to quit; one that cannot be started or that could not end it stops
; the set-up. The copy's watcher, which runs from the same file, has ended by the time the copy has.
!macro QuitRunningCopy PROGRAM
  ClearErrors
  ExecWait '"${PROGRAM}" --quit' $0
  IfErrors +2
  StrCmp $0 "0" +3
    MessageBox MB_OK|MB_ICONEXCLAMATION "${TEXT_STILL_RUNNING}" /SD IDOK
    Abort
!macroend

; Waits up to a minute for another set-up or uninstaller of the user's to end, then gives up.
; The mutex stays this process's until it ends.
!macro TakeSetupMutex
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${SETUP_MUTEX}") p .r1'
  System::Call 'kernel32::WaitForSingleObject(p r1, i 60000) i .r0'
  ; 0: ours; 0x80: ours, left by a set-up that ended without letting go.
  StrCmp $0 "0" +5
  StrCmp $0 "128" +4
    MessageBox MB_OK|MB_ICONEXCLAMATION "${TEXT_OTHER_SETUP}" /SD IDOK
    SetErrorLevel 2
    Quit
!macroend

Section "-program"
  SetOutPath "$INSTDIR"
  ; The copy that runs is asked to quit by this set-up's own program, from the set-up's temporary
  ; folder: it works whatever the installation folder holds, even nothing.
  InitPluginsDir
  ClearErrors
  File "/oname=$PLUGINSDIR\${EXE}" "${PROGRAM}"
  IfErrors cannot_write
  !insertmacro QuitRunningCopy "$PLUGINSDIR\${EXE}"
  ; An image that has just ended may be held a moment longer; "try" reports a file it could not
  ; write through the error flag instead of asking.
  SetOverwrite try
  StrCpy $2 0
  write_program:
    ClearErrors
    File "/oname=${EXE}" "${PROGRAM}"
    IfErrors 0 program_written
    IntOp $2 $2 + 1
    IntCmp $2 20 cannot_write
    Sleep 250
    Goto write_program
  program_written:
  SetOverwrite on
  ClearErrors
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  IfErrors cannot_write
  CreateShortcut "$SMPROGRAMS\${DISPLAY_NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  CreateShortcut "$SMPROGRAMS\${DIAGNOSE_NAME}.lnk" "$INSTDIR\${EXE}" "--diagnose" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tolvera Reforged Companion"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; Only the option below, when picked, starts the program at sign-in.
  DeleteRegValue HKCU "${RUN_KEY}" "${KEY_NAME}"
  Return
  cannot_write:
    MessageBox MB_OK|MB_ICONSTOP "${TEXT_CANNOT_WRITE}" /SD IDOK
    Abort
SectionEnd

Section /o "${TEXT_AUTOSTART}" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${KEY_NAME}" '"$INSTDIR\${EXE}" --tray'
SectionEnd

Section "-start"
  ; Without the runtime the program could only repeat what the set-up has said.
  StrCmp $RuntimeMissing "1" done
  ; A set-up run as administrator would start the program elevated, with rights the player's
  ; own programs do not have (the game could not talk to it, nor it to the game's files as the
  ; player). Explorer, the user's shell, starts it instead with the player's own rights.
  Call IsElevated
  StrCmp $0 "0" 0 elevated
  Exec '"$INSTDIR\${EXE}"'
  Goto done
  elevated:
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE}"'
  done:
SectionEnd

; $0: 1 when this process runs with an elevated token, else 0.
Function IsElevated
  System::Call 'kernel32::GetCurrentProcess() p .r1'
  System::Call 'advapi32::OpenProcessToken(p r1, i 8, *p .r2) i .r0'
  StrCmp $0 "0" not_elevated
  ; 20: TokenElevation, a DWORD that is non-zero when elevated.
  System::Call 'advapi32::GetTokenInformation(p r2, i 20, *i .r3, i 4, *i .r4) i .r0'
  System::Call 'kernel32::CloseHandle(p r2)'
  StrCmp $0 "0" not_elevated
  StrCmp $3 "0" not_elevated
  StrCpy $0 1
  Return
  not_elevated:
  StrCpy $0 0
FunctionEnd

Function .onInit
  SetShellVarContext current
  !insertmacro TakeSetupMutex
  ; The start at sign-in stays as the user left it in an earlier installation.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${KEY_NAME}"
  StrCmp $0 "" +2
    SectionSetFlags ${SecAutostart} ${SF_SELECTED}
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/AUTOSTART" $2
  IfErrors +2
    SectionSetFlags ${SecAutostart} ${SF_SELECTED}

  StrCpy $RuntimeMissing "1"
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW_CLIENT}" "pv"
  Call RuntimeVersionIsUsable
  ReadRegStr $0 HKCU "Software\${WEBVIEW_CLIENT}" "pv"
  Call RuntimeVersionIsUsable
  StrCmp $RuntimeMissing "1" 0 +2
    MessageBox MB_OK|MB_ICONINFORMATION "${TEXT_RUNTIME_MISSING}" /SD IDOK
FunctionEnd

; $0: a version the runtime registered; empty or 0.0.0.0 when it was removed.
Function RuntimeVersionIsUsable
  StrCmp $0 "" done
  StrCmp $0 "0.0.0.0" done
  StrCpy $RuntimeMissing "0"
  done:
FunctionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro TakeSetupMutex
FunctionEnd

Section "Uninstall"
  IfFileExists "$INSTDIR\${EXE}" 0 quit_asked
    !insertmacro QuitRunningCopy "$INSTDIR\${EXE}"
  quit_asked:
  Delete "$SMPROGRAMS\${DISPLAY_NAME}.lnk"
  Delete "$SMPROGRAMS\${DIAGNOSE_NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${KEY_NAME}"
  ; The web view's processes may hold the program's data a few seconds after the program has
  ; ended, and an image that has just ended may still be held: each removal is tried again until
  ; nothing is left, for ten seconds at most.
  StrCpy $1 0
  remove:
    Delete "$INSTDIR\${EXE}"
    ; The updater's files beside the program: staged, downloading, installing, its helper's copy.
    Delete "$INSTDIR\.${EXE}.*"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
    ; The program's own data: the web view's loader and the page's profile (cache and storage),
    ; both made again at the next start. The players' saves are the game's files and stay.
    RMDir /r "$LOCALAPPDATA\${KEY_NAME}"
    IfFileExists "$INSTDIR\${EXE}" +3
    IfFileExists "$LOCALAPPDATA\${KEY_NAME}\*.*" +2
    Goto removed
    IntOp $1 $1 + 1
    IntCmp $1 40 removed
    Sleep 250
    Goto remove
  removed:
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
