# The file manager's right-click entries for Ostrel archives and folders: "Extract Here" and
# "Verify" on archives, "Pack into Ostrel Archive" on folders. Each starts ostrel-task on the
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

ARCHIVE_TYPE = "application/x-ostrel"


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
    subprocess.Popen(["ostrel-task", action, "--", *paths], start_new_session=True,
                     stdin=subprocess.DEVNULL)


def entries_for(files):
    """(name, label, tip, action) for what the selection allows: every file an archive, or
    every file a folder; a mixed selection gets nothing."""
    if not files:
        return []
    if all(file.is_mime_type(ARCHIVE_TYPE) for file in files):
        return [
            ("OstrelTask::extract", "Extract Here",
             "Extract each archive into a new folder beside it", "extract"),
            ("OstrelTask::verify", "Verify",
             "Check every file of each archive against its digest, writing nothing", "verify"),
        ]
    if all(file.is_directory() for file in files):
        return [
            ("OstrelTask::pack", "Pack into Ostrel Archive",
             "Pack each folder into a new archive beside it", "pack"),
        ]
    return []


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
