# The file manager's right-click entries for Ostrel: "Extract Here", "Extract To…" and "Verify Archive" on
# archives, "Pack into Ostrel Archive" on any selection. Each starts ostrel-task on the
# selected files, which shows its own window.
#
# The file manager loads this through its Python extension package; without that package
# nothing reads this file, and without the file manager's bindings it defines nothing.
import subprocess

try:
    import gi

    try:
        gi.require_version("Nautilus", "4.0")
    except ValueError:
        gi.require_version("Nautilus", "3.0")
    from gi.repository import GObject, Nautilus
except (ImportError, ValueError):
    Nautilus = None

ARCHIVE_TYPES = ("application/x-ostrel", "application/x-ostrel+zstd")


def local_paths(files):
    """The local paths of the files, or None if any has none (a remote or virtual file)."""
    paths = []
    for file in files:
        location = file.get_location()
        path = location.get_path() if location is not None else None
        if path is None:
            return None
        paths.append(path)
    return paths


def start_task(action, paths):
    # A session of its own: the task outlives the file manager's window and its signals.
    subprocess.Popen(["ostrel-task", *action.split(), "--", *paths], start_new_session=True,
                     stdin=subprocess.DEVNULL)


def entries_for(files):
    """(name, label, tip, action) for what the selection allows: extracting and verifying
    where every file is an archive, and packing for any selection, into one archive."""
    if not files:
        return []
    entries = []
    if all(any(file.is_mime_type(t) for t in ARCHIVE_TYPES) for file in files):
        entries += [
            ("OstrelTask::extract", "Extract Here",
             "Extract each archive into a new folder beside it", "extract"),
            ("OstrelTask::extractTo", "Extract To\u2026",
             "Extract each archive into a folder you choose", "extract-to"),
            ("OstrelTask::verify", "Verify Archive",
             "Check every file of each archive against its digest, writing nothing", "verify"),
        ]
    entries.append(("OstrelTask::pack", "Pack into Ostrel Archive",
                    "Pack the selected files and folders into one new archive beside them",
                    "pack"))
    entries.append(("OstrelTask::packAs", "Pack into Ostrel Archive As\u2026",
                    "Pack the selected files and folders into one new archive named as you choose",
                    "pack-as"))
    entries.append(("OstrelTask::packCompressed", "Pack into Compressed Ostrel Archive",
                    "Pack the selected files and folders into one new compressed archive "
                    "(.ostr.zst) beside them", "pack --zstd"))
    return entries


if Nautilus is not None:

    class OstrelTaskMenu(GObject.GObject, Nautilus.MenuProvider):
        # Nautilus 43 and later pass only the files; earlier versions pass the window first.
        def get_file_items(self, *args):
            files = args[-1]
            paths = local_paths(files)
            if paths is None:
                return []
            items = []
            for name, label, tip, action in entries_for(files):
                item = Nautilus.MenuItem(name=name, label=label, tip=tip)
                item.connect("activate", lambda _item, a=action, p=paths: start_task(a, p))
                items.append(item)
            return items

        def get_background_items(self, *args):
            return []
