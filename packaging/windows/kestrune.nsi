; Kestrune's Windows installer (64-bit, Unicode). Built by scripts/package-windows, which
; stages the files in one folder and passes it as STAGE, with VERSION and OUTFILE; it
; defines WINTUN when the stage holds wintun.dll.
;
; Install: stop and remove an earlier service, copy the programs, the licence texts and
; the uninstaller, record the uninstall entry, then let `kestrune --install` register and
; start the service. Uninstall: `kestrune --uninstall`, then remove every file, the
; shortcut and the registry entries this installer made. Settings, the key and the logs
; under %ProgramData%\Kestrune stay, as `--uninstall` leaves them.
;
; The programs always go to "$PROGRAMFILES64\Kestrune", whose access list lets only
; administrators and SYSTEM write: the service runs kestrune.exe and loads wintun.dll from
; there as SYSTEM. No folder can be chosen (neither on a page nor with /D=), and the
; installer and the uninstaller run an earlier kestrune.exe only from that folder, never
; from one a user could have prepared (the uninstaller's own folder may be a copy).
;
; Both commands run with --quiet: no message box of their own (in a silent installation
; nobody would see it, and the installation would wait for it), their outcome text goes
; into the details log, and their exit status says whether they succeeded. A service
; that could not be registered ends the installer with exit status 2 (the files stay, for
; `kestrune --install` by hand); one that could not be removed stops the uninstaller with
; exit status 2 before anything is removed.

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
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

LicenseData "${STAGE}\LICENSE.txt"

Function .onInit
  SetRegView 64
  SetShellVarContext all
  ; Overrides /D= as well.
  StrCpy $INSTDIR "$PROGRAMFILES64\Kestrune"
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  ; Not the folder this uninstaller was started from.
  StrCpy $INSTDIR "$PROGRAMFILES64\Kestrune"
FunctionEnd

Section "Kestrune" SecMain
  SectionIn RO
  ; An earlier version's service holds kestrune.exe open: remove it first.
  ; Its status is not checked: there may be no service to remove.
  ${If} ${FileExists} "$INSTDIR\kestrune.exe"
    DetailPrint "Removing the earlier Kestrune service"
    nsExec::ExecToLog '"$INSTDIR\kestrune.exe" --uninstall --quiet'
    Pop $0
  ${EndIf}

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
  ; The exit status, or "error" when the program could not be started.
  nsExec::ExecToLog '"$INSTDIR\kestrune.exe" --install --quiet'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The Kestrune service could not be registered (kestrune --install: $0)."
    MessageBox MB_ICONEXCLAMATION|MB_OK "The Kestrune service could not be registered; the details show why. Run $\"$INSTDIR\kestrune.exe$\" --install as an administrator." /SD IDOK
    SetErrorLevel 2
  ${EndIf}
SectionEnd

Section "Uninstall"
  ${If} ${FileExists} "$INSTDIR\kestrune.exe"
    DetailPrint "Removing the Kestrune service"
    nsExec::ExecToLog '"$INSTDIR\kestrune.exe" --uninstall --quiet'
    Pop $0
    ; A failure with no service left (it was never registered) is no failure.
    ClearErrors
    ReadRegStr $1 HKLM "${SERVICE_KEY}" "ImagePath"
    ${If} $0 != 0
    ${AndIf} $1 != ""
      DetailPrint "The Kestrune service could not be removed (kestrune --uninstall: $0)."
      MessageBox MB_ICONEXCLAMATION|MB_OK "The Kestrune service could not be removed; the details show why. Run $\"$INSTDIR\kestrune.exe$\" --uninstall as an administrator." /SD IDOK
      ; Everything stays, the uninstaller included, so that the removal can be tried again.
      SetErrorLevel 2
      Abort "The Kestrune service could not be removed."
    ${EndIf}
  ${EndIf}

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
