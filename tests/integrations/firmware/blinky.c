/* The program of a small firmware image: code, and a table that a build stamps (stamp.cmake). */
const unsigned char blink_pattern[32] = {1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0,
                                         1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0};

volatile unsigned char led;

void reset(void)
{
    for (unsigned i = 0;; ++i)
        led = blink_pattern[i % sizeof blink_pattern];
}
