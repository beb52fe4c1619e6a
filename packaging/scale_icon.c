// kelvro-scale-icon SOURCE.png OUTPUT.png SIZE: the application icon at one
// size of the hicolor theme, so the packaged icons always follow the one
// icon the program embeds.
#include <errno.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: kelvro-scale-icon SOURCE.png OUTPUT.png SIZE\n");
    return 2;
  }
  char* end = NULL;
  errno = 0;
  const long size = strtol(argv[3], &end, 10);
  if (errno != 0 || end == argv[3] || *end != '\0' || size < 16 || size > 1024) {
    fprintf(stderr, "kelvro-scale-icon: bad size %s\n", argv[3]);
    return 2;
  }
  GError* error = NULL;
  GdkPixbuf* source = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!source) {
    fprintf(stderr, "kelvro-scale-icon: %s: %s\n", argv[1], error->message);
    g_error_free(error);
    return 1;
  }
  // Theme icons are square; a stretched icon would be a wrong one.
  if (gdk_pixbuf_get_width(source) != gdk_pixbuf_get_height(source) ||
      gdk_pixbuf_get_width(source) < size) {
    fprintf(stderr, "kelvro-scale-icon: %s is not a square of at least %ld pixels\n", argv[1],
            size);
    g_object_unref(source);
    return 1;
  }
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, (int)size, (int)size, GDK_INTERP_HYPER);
  g_object_unref(source);
  if (!scaled) {
    fprintf(stderr, "kelvro-scale-icon: out of memory\n");
    return 1;
  }
  const gboolean saved = gdk_pixbuf_save(scaled, argv[2], "png", &error, NULL);
  g_object_unref(scaled);
  if (!saved) {
    fprintf(stderr, "kelvro-scale-icon: %s: %s\n", argv[2], error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
