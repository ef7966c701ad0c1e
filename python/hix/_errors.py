"""The exceptions hix raises for files and frames it cannot read."""


class Error(Exception):
    """A movie or a frame the reader refused.

    Attributes:
        reason: a short name for why, such as ``"header_cut"``.
        message: the reader's text for that reason.
        path: the movie's path.
    """

    def __init__(self, reason, message, path):
        super().__init__(reason, message, path)
        self.reason = reason
        self.message = message
        self.path = path

    def __str__(self):
        return f"{self.path}: {self.message}"


class NotAMovie(Error):
    """The file opened but cannot be read as a movie.

    ``reason`` says why: ``"not_regular"`` (a folder, a FIFO, a device),
    ``"not_a_movie"`` (it does not start with "CI"), ``"header_size"``,
    ``"header_cut"``, ``"storage_code"``, ``"too_many_frames"``,
    ``"table_cut"`` or ``"too_large"``.
    """


class DamagedFrame(Error):
    """The file does not hold a frame whole.

    ``index`` is the frame's index, and ``reason`` says why:
    ``"damaged_block"`` (its block lies outside the file or its annotation
    is too small), ``"rows_outside"`` (its rows run past the end of the file)
    or ``"read_error"`` (the file changed, or the system failed to read it).
    """

    def __init__(self, reason, message, path, index):
        Exception.__init__(self, reason, message, path, index)
        self.reason = reason
        self.message = message
        self.path = path
        self.index = index

    def __str__(self):
        return f"{self.path}: frame {self.index}: {self.message}"
