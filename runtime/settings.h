/* The settings file and the settings record every subsystem reads. */
#ifndef QUILL_SETTINGS_H
#define QUILL_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the settings file once per process; later calls do nothing. */
void settings_load(void);

#ifdef __cplusplus
}
#endif
#endif
