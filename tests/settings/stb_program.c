/* An application on the C interface alone. */
#include <kestrel/stb.h>

#include <stdio.h>

/* Returns 1 on failure and 0 on success, so main can add the results into an exit status that
   counts the failed getters, 0 to 5. Only successes reach standard output; a getter's error code
   goes to standard error. */
static int show(const char* what, int (*get)(char*, unsigned*)) {
    char buffer[64];
    unsigned size = sizeof buffer;
    int result = get(buffer, &size);
    if (result != 0) {
        fprintf(stderr, "%s: %d\n", what, result);
        return 1;
    }
    printf("%s %s\n", what, buffer);
    return 0;
}

int main(void) {
    int failures = show("serial", stb_get_serial_number) + show("mac", stb_get_mac_address) +
                   show("board", stb_get_board_name) + show("family", stb_get_board_family) +
                   show("model", stb_get_model_name);
    printf("features 0x%x\n", stb_get_features());
    printf("revision %d\n", stb_get_hardware_revision());
    return failures;
}
