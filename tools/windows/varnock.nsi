; The Windows installer, packed by tools/windows/build.sh:
;   makensis -DVERSION=x.y.z -DSTAGE=<staged program> -DOUTFILE=<installer> varnock.nsi
; Installs for the current user (no administrator rights), adds a Start-menu entry and an
; uninstaller. The program keeps its data in .varnock-data under the folder it starts in, so the
; Start-menu entry starts it in the user's profile folder, never in the install folder.

; A 64-bit installer for a 64-bit program (and the one kind Wine's 64-bit-only build runs).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"

!define APP "Varnock"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "Software\${APP}" "InstallDir"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Varnock developers"

!define MUI_ICON "${STAGE}\assets\varnock-icon.ico"
!define MUI_UNICON "${STAGE}\assets\varnock-icon.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\varnock.exe"
!define MUI_FINISHPAGE_RUN_FUNCTION StartFromProfile
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function StartFromProfile
  SetOutPath "$PROFILE"
  Exec '"$INSTDIR\varnock.exe"'
FunctionEnd

Section "${APP}"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; An older version's files go first, so no stale DLL or plugin stays beside the new ones.
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\styles"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall ${APP}.exe"

  CreateDirectory "$SMPROGRAMS\${APP}"
  ; The shortcut's working folder is the output path at the time it is made.
  SetOutPath "$PROFILE"
  CreateShortCut "$SMPROGRAMS\${APP}\${APP}.lnk" "$INSTDIR\varnock.exe" "" "$INSTDIR\varnock.exe" 0 \
    SW_SHOWNORMAL "" "Reads gamer tags from your screen"
  CreateShortCut "$SMPROGRAMS\${APP}\Uninstall ${APP}.lnk" "$INSTDIR\Uninstall ${APP}.exe"
  SetOutPath "$INSTDIR"

  WriteRegStr HKCU "Software\${APP}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Varnock developers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\varnock.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall ${APP}.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall ${APP}.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The user's data (.varnock-data in the profile folder) and the device token stay: uninstalling
; the program is no reason to lose the history of the players met.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP}\${APP}.lnk"
  Delete "$SMPROGRAMS\${APP}\Uninstall ${APP}.lnk"
  RMDir "$SMPROGRAMS\${APP}"
  RMDir /r "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\${APP}"
SectionEnd
