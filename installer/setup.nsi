; The per-user set-up program of the Windows program (NSIS). Built by make_setup.sh:
;   makensis -DPROGRAM=<the program file> -DVERSION=x.y.z -DOUTFILE=<set-up file> setup.nsi
; It needs no administrator: the program lives in the user's own %LOCALAPPDATA%\Programs, where
; its self-update may replace it, and every registry value goes to the user's own hive.
;
; Switches besides NSIS's own (/S silent, /D=folder): /AUTOSTART picks the start at sign-in in a
; silent set-up.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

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

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${KEY_NAME}"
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
!macro QuitRunningCopy
  IfFileExists "$INSTDIR\${EXE}" 0 +5
    ExecWait '"$INSTDIR\${EXE}" --quit' $0
    StrCmp $0 "0" +3
      MessageBox MB_OK|MB_ICONEXCLAMATION "${TEXT_STILL_RUNNING}" /SD IDOK
      Abort
!macroend

Section "-program"
  SetOutPath "$INSTDIR"
  !insertmacro QuitRunningCopy
  File "/oname=${EXE}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${DISPLAY_NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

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
SectionEnd

Section /o "${TEXT_AUTOSTART}" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${KEY_NAME}" '"$INSTDIR\${EXE}" --tray'
SectionEnd

Section "-start"
  ; Without the runtime the program could only repeat what the set-up has said.
  StrCmp $RuntimeMissing "1" +2
    Exec '"$INSTDIR\${EXE}"'
SectionEnd

Function .onInit
  SetShellVarContext current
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
FunctionEnd

Section "Uninstall"
  !insertmacro QuitRunningCopy
  Delete "$INSTDIR\${EXE}"
  ; The updater's files beside the program: staged, downloading, installing, its helper's copy.
  Delete "$INSTDIR\.${EXE}.*"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${DISPLAY_NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${KEY_NAME}"
  ; The program's own data: the web view's loader and the page's profile (cache and storage),
  ; both made again at the next start. The players' saves are the game's files and stay.
  RMDir /r "$LOCALAPPDATA\${KEY_NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
