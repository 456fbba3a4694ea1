; Kestrune's Windows installer (64-bit, Unicode). Built by scripts/package-windows, which
; stages the files in one folder and passes it as STAGE, with VERSION and OUTFILE; it
; defines WINTUN when the stage holds wintun.dll.
;
; Install: stop and remove an earlier service, copy the programs, the licence texts and
; the uninstaller, record the uninstall entry, then let `kestrune --install` register and
; start the service. Uninstall: `kestrune --uninstall`, then remove every file, the
; shortcut and the registry entries this installer made. Settings, the key and the logs
; under %ProgramData%\Kestrune stay, as `--uninstall` leaves them.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include LogicLib.nsh

!ifndef STAGE
  !error "STAGE (the staged files) is not defined"
!endif
!ifndef VERSION
  !define VERSION "0.0.0"
!endif
!ifndef OUTFILE
  !define OUTFILE "Kestrune-Setup.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune"
!define APP_KEY "Software\Kestrune"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\Kestrune"

Name "Kestrune"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kestrune"
InstallDirRegKey HKLM "${APP_KEY}" "InstallDir"
BrandingText "Kestrune ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Kestrune"
VIAddVersionKey /LANG=1033 "FileDescription" "Kestrune IKEv2 VPN client setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Apache License 2.0"

Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

LicenseData "${STAGE}\LICENSE.txt"

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Kestrune" SecMain
  SectionIn RO
  ; An earlier version's service holds kestrune.exe open: remove it first.
  IfFileExists "$INSTDIR\kestrune.exe" 0 +3
    DetailPrint "Removing the earlier Kestrune service"
    ExecWait '"$INSTDIR\kestrune.exe" --uninstall'

  SetOutPath "$INSTDIR"
  File "${STAGE}\kestrune.exe"
  File "${STAGE}\lumarit.exe"
!ifdef WINTUN
  File "${STAGE}\wintun.dll"
!else
  DetailPrint "This installer carries no wintun.dll: place it beside kestrune.exe before connecting."
!endif
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY-NOTICES.txt"
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}\licenses\*.txt"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${APP_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kestrune"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kestrune"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestrune.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The tray: started by hand or at sign-in from the Start menu entry.
  CreateShortCut "$SMPROGRAMS\Kestrune.lnk" "$INSTDIR\kestrune.exe"

  DetailPrint "Registering the Kestrune service"
  ExecWait '"$INSTDIR\kestrune.exe" --install'
  ; The command reports through its own message box and always ends with status 0:
  ; the service's registry key tells whether it took.
  ClearErrors
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} $0 == ""
    DetailPrint "The Kestrune service is not registered."
    MessageBox MB_ICONEXCLAMATION|MB_OK "The Kestrune service could not be registered. Run $\"$INSTDIR\kestrune.exe$\" --install as an administrator." /SD IDOK
  ${EndIf}
SectionEnd

Section "Uninstall"
  IfFileExists "$INSTDIR\kestrune.exe" 0 +3
    DetailPrint "Removing the Kestrune service"
    ExecWait '"$INSTDIR\kestrune.exe" --uninstall'

  Delete "$SMPROGRAMS\Kestrune.lnk"
  Delete "$INSTDIR\kestrune.exe"
  Delete "$INSTDIR\lumarit.exe"
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\licenses\*.txt"
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${APP_KEY}"
SectionEnd
