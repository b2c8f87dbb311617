/* The start screen's Files page: saves to bring over from other emulators, backups or
 * a picked folder (armed by one OK, imported by the second), the mods of the second
 * game (on or off, their order, their counts), the texture-pack loading mode, the mods
 * folder and looking again. The page's builder also does its background work: the
 * first scan and a folder that the dialog returned. Main thread, except
 * files_folder_chosen. */
#ifndef QUILL_UI_FILES_PAGE_H
#define QUILL_UI_FILES_PAGE_H

#include "ui/rows.h"
#include "ui/saves.h"

#include <string>

/* The page; only the start screen's page list builds it. */
Page files();
/* Finds the second game's saves again (at most 24) and scans the mods. */
void files_refresh();
/* Imports one save and keeps the outcome as the page's note. */
void files_import(const SaveEntry &entry);
/* The folder dialog's callback (any thread): `user` carries the game index. */
void files_folder_chosen(void *user, const char *path);

/* The note shown as the save rows' help; empty when there is nothing to tell. */
const std::string &files_note();
/* "file://" and the mods folder under `root`, every byte that is not plain in a path
 * escaped. */
std::string files_mods_url(const char *root);
/* A mod row's counts with the mod rule after them. */
std::string files_mod_help(int game_files, int textures);
/* Tests: the page as at program start (nothing scanned, no note, nothing armed). */
void files_test_reset();

#endif
