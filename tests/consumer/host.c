/* A tiny host: describes a movie and reads every frame, as a host program would. */
#include <hix.h>

#include <stdio.h>
#include <stdlib.h>

/* Sizes one pixel buffer from what hix_info reports, reuses it for each frame until hix_read
   returns 0, then prints the tally. Exits with 2 on wrong usage, 1 when the file is refused or the
   tally differs from frame_count, and 0 when they match. */
int main(int argc, char **argv)
{
    int32_t width, height, pixel_bits, display_bits, out_pixel_bytes, compression, frame_count, frame_rate, saturation,
        gamma, brightness, contrast;
    if (argc != 2) {
        fprintf(stderr, "usage: %s MOVIE\n", argv[0]);
        return 2;
    }
    if (!hix_info(argv[1], &width, &height, &pixel_bits, &display_bits, &out_pixel_bytes, &compression, &frame_count,
                  &frame_rate, &saturation, &gamma, &brightness, &contrast)) {
        fprintf(stderr, "%s: not a movie\n", argv[1]);
        return 1;
    }
    hix_movie *movie = hix_open(argv[1]);
    /* Casting each factor first keeps the product from being computed in 32-bit int. */
    uint8_t *pixels = malloc((size_t)width * (size_t)height * (size_t)out_pixel_bytes);
    uint8_t palette[768];
    int read = 0;
    while (movie && pixels && hix_read(movie, pixels, palette))
        ++read;
    hix_close(movie);
    free(pixels);
    printf("%dx%d, %d-bit, %d of %d frames read\n", width, height, pixel_bits, read, frame_count);
    return read == frame_count ? 0 : 1;
}
