; The Windows installer of Tintora, made by scripts/package-windows (makensis -DVERSION=... -DDIST=... -DOUT=...).
; The program keeps data/ and logs/ beside itself, so it goes into a folder the user may write: the user's
; own programs folder, without administrator rights.
; 64-bit, as the program: Wine without 32-bit support runs it too.
Target amd64-unicode
!include "MUI2.nsh"

Name "Tintora"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\Tintora"
InstallDirRegKey HKCU "Software\Tintora" "InstallDir"
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tintora"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Tintora"
  SetOutPath "$INSTDIR"
  File /r "${DIST}/*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "Software\Tintora" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tintora"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  CreateDirectory "$SMPROGRAMS\Tintora"
  ; The shortcuts start in $OUTDIR, the install folder.
  CreateShortcut "$SMPROGRAMS\Tintora\Tintora.lnk" "$INSTDIR\tintora.exe"
  CreateShortcut "$SMPROGRAMS\Tintora\Uninstall Tintora.lnk" "$INSTDIR\uninstall.exe"
  ; Started with Windows: the shop's PC serves from the moment it is on.
  CreateShortcut "$SMSTARTUP\Tintora.lnk" "$INSTDIR\tintora.exe" "" "" 0 SW_SHOWMINIMIZED
SectionEnd

Section "Uninstall"
  Delete "$SMSTARTUP\Tintora.lnk"
  RMDir /r "$SMPROGRAMS\Tintora"
  ; The shop's jobs, settings and revenue stay unless the owner asks (a silent uninstall keeps them).
  MessageBox MB_YESNO|MB_ICONQUESTION "Also delete Tintora's data (jobs, settings, revenue) in $INSTDIR\data?" \
    /SD IDNO IDYES remove_data
  Goto keep_data
remove_data:
  RMDir /r "$INSTDIR\data"
keep_data:
  RMDir /r "$INSTDIR\_internal"
  RMDir /r "$INSTDIR\whatsapp_bridge"
  RMDir /r "$INSTDIR\node_portable"
  RMDir /r "$INSTDIR\logs"
  Delete "$INSTDIR\tintora.exe"
  Delete "$INSTDIR\tintora-migrate.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Tintora"
SectionEnd
