// Prints what ImageJ reads in each TIFF named in a list, one path a line
// (the macro's argument is the list's path):
//   file PATH
//   dims WIDTH HEIGHT CHANNELS SLICES FRAMES BITDEPTH COMPOSITE
//   range MIN MAX                     (the display range)
//   v PLANE X Y VALUE                 (VALUE as R,G,B for RGB)
// for every plane of the stack, at a grid of about 8 x 8 points, the last
// row and column included.
list = split(File.openAsString(getArgument()), "\n");
setBatchMode(true);
for (i = 0; i < list.length; i++) {
  if (lengthOf(list[i]) == 0) continue;
  print("file " + list[i]);
  open(list[i]);
  getDimensions(w, h, c, z, t);
  composite = 0;
  if (is("composite")) composite = 1;
  print("dims " + w + " " + h + " " + c + " " + z + " " + t + " " + bitDepth() + " " + composite);
  getMinAndMax(lo, hi);
  print("range " + lo + " " + hi);
  n = nSlices;
  sx = maxOf(1, floor(w / 8));
  sy = maxOf(1, floor(h / 8));
  for (s = 1; s <= n; s++) {
    setSlice(s);
    for (y = 0; y < h; y += sy) {
      if (y + sy >= h) y = h - 1;
      for (x = 0; x < w; x += sx) {
        if (x + sx >= w) x = w - 1;
        v = getPixel(x, y);
        if (bitDepth() == 24) print("v " + s + " " + x + " " + y + " " + ((v >> 16) & 255) + "," + ((v >> 8) & 255) + "," + (v & 255));
        else print("v " + s + " " + x + " " + y + " " + v);
      }
    }
  }
  close();
}
print("done");
