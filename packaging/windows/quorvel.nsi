; The Windows installer of Quorvel, made by scripts/windows:
;   makensis -DVERSION=0.46 -DSOURCE=<portable folder> -DOUTFILE=<setup.exe> -DICON=<.ico> quorvel.nsi
;
; A per-user install by default: the program goes to the user's own program
; folder (no administrator rights needed to install), with a Start-menu entry
; and an uninstaller in the user's list of installed programs. The program
; folder stays portable: settings, engine files and logs are kept beside
; Quorvel.exe as in the zip. The uninstaller removes the program's own files
; and keeps the user's settings, engine files, logs and every mod unless the
; user ticks their removal (or passes /REMOVEDATA).

Unicode true
; A 64-bit installer for a 64-bit program.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define APPNAME "Quorvel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel"

Name "${APPNAME} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APPNAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APPNAME} ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
; The program asks for administrator rights when it starts: ShellExecute
; shows the system's prompt, where a plain start would fail.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!define MUI_FINISHPAGE_RUN_NOTCHECKED

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "${APPNAME}"
VIAddVersionKey "FileDescription" "${APPNAME} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "The Quorvel developers"

Function StartProgram
  ExecShell "open" "$INSTDIR\Quorvel.exe"
FunctionEnd

Section "Quorvel" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; The program's own files; settings\ is only created, never overwritten, so
  ; an update keeps the user's settings and the community's repositories file.
  File /r /x settings "${SOURCE}\*.*"
  CreateDirectory "$INSTDIR\settings"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${APPNAME}"
  CreateShortcut "$SMPROGRAMS\${APPNAME}\${APPNAME}.lnk" "$INSTDIR\Quorvel.exe" "" \
    "$INSTDIR\Quorvel.exe" 0
  CreateShortcut "$SMPROGRAMS\${APPNAME}\Uninstall ${APPNAME}.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APPNAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quorvel.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "un.Quorvel" UnSecProgram
  SectionIn RO
  ; Only what the installer put there, by name: whatever else the folder
  ; holds (a mod folder, the user's own files) stays.
  Delete "$INSTDIR\Quorvel.exe"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  Delete "$INSTDIR\bin\7za.exe"
  Delete "$INSTDIR\bin\xdelta3.exe"
  RMDir "$INSTDIR\bin"
  Delete "$INSTDIR\Uninstall.exe"

  Delete "$SMPROGRAMS\${APPNAME}\${APPNAME}.lnk"
  Delete "$SMPROGRAMS\${APPNAME}\Uninstall ${APPNAME}.lnk"
  RMDir "$SMPROGRAMS\${APPNAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Settings, engine files and logs" UnSecData
  ; settings\ holds the settings, the repositories file and the engine's
  ; files; the log and its archives and crash dumps lie beside the program
  ; when it is started from its folder. Mod folders are never removed here.
  RMDir /r "$INSTDIR\settings"
  Delete "$INSTDIR\quorvel.log"
  Delete "$INSTDIR\quorvel.log_*"
  Delete "$INSTDIR\*.dmp"
SectionEnd

Section "-un.Folder"
  ; Removed only when nothing is left in it.
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnSecData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecProgram} "The program, its libraries and tools, and the Start-menu entry."
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecData} "Also remove the settings folder (settings, the repositories file, the engine's files) and the logs. Downloaded mods are kept."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
