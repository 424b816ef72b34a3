; The Windows installer of Korvel, made by scripts/package-windows.sh with
; Debian's NSIS:  makensis -DVERSION=1.0.0 -DSTAGE=<folder> -DOUTFILE=<setup.exe> korvel.nsi
; (STAGE holds Korvel.exe, README.txt and licenses\, as the zip does).
; Paths without a folder are beside this script (makensis works there).
; A per-user install into the user's programs folder, no administrator rights.
; The data folder (%APPDATA%\Korvel) is never touched: an upgrade keeps it, and
; so does the uninstaller. /S installs and uninstalls silently.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvel"

Name "Korvel"
Caption "Korvel ${VERSION}"
OutFile "${OUTFILE}"
Icon "korvel.ico"
UninstallIcon "korvel.ico"
InstallDir "$LOCALAPPDATA\Programs\Korvel"
; An upgrade goes where the last install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "Korvel"
VIAddVersionKey /LANG=1049 "CompanyName" "Korvel"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка Korvel"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "Korvel"
LoadLanguageFile "${NSISDIR}/Contrib/Language files/Russian.nlf"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Korvel"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; Files of an earlier version are replaced in place.
  File "${STAGE}/Korvel.exe"
  File "${STAGE}/README.txt"
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}/licenses/*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Korvel.lnk" "$INSTDIR\Korvel.exe" "" "$INSTDIR\Korvel.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Korvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Korvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Korvel.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Korvel.lnk"
  Delete "$INSTDIR\Korvel.exe"
  Delete "$INSTDIR\README.txt"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
