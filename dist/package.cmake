# The Debian package: `cpack -G DEB` in a build tree makes ostrel_<version>_<arch>.deb from
# every install() rule of the project, programs and dist/ alike.

set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VENDOR "The Ostrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "pack folders into checked archives and extract them again")
# A blank line starts a new paragraph; CPack turns it into Debian's " ." line.
set(CPACK_PACKAGE_DESCRIPTION
    "Ostrel packs a folder tree into one archive file with the extension .ostr,
and extracts such an archive into a folder again, checking every file's
SHA-256 digest on the way back.

The archive stores each file's bytes unchanged with its path relative to the
packed folder. Extraction checks the header, the framing, every digest and
the end of the archive, stops at the first problem and says which it is, and
writes nothing outside the chosen folder, whatever the archive holds.

This package holds the desktop program, with its menu entry and the
application/x-ostrel file type, known by the .ostr name and by content, the
window that a double-click on an archive opens, which shows what is in it,
opens one file after checking its digest and extracts a choice, and the file
managers' entries that extract an archive beside itself, pack a folder beside
itself, and verify an archive, with progress and Cancel.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ostrel developers <ostrel@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the libraries the programs link. Qt loads its platform plugins at
# run time, which no scan sees, and the window can't open without the X11 one. `ostr mount`
# links libfuse3, which the scan finds, but a user who is not root mounts and unmounts
# through fuse3's set-user-ID fusermount3.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fuse3")
# The right-click entries in Nautilus need its Python extensions; the other file managers
# read theirs without help.
# One list, set once: a second set() would replace the first. Without bash-completion ostr's
# completion file is installed but never read; Qt opens a file in its own program, and a
# folder in the file manager, through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-nautilus")
set(CPACK_STRIP_FILES ON)
# Install folders get these whatever the umask of the user who builds the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_GENERATOR DEB)

include(CPack)
