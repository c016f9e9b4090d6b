// vornmap: builds and queries lookup tables with the library's own table code.
//
//   vornmap type:/path/file        build the table from the text file
//                                  /path/file ("key value" lines)
//   vornmap -q key type:/path/file print the value of key; exit 1 if absent
//   vornmap -s type:/path/file     list every "key value" pair
//
// The text file takes comments and continuation lines as main.conf does.
// File tables are rebuilt under a temporary name and renamed into place, so
// a reader never sees a half-built table. Keys are stored with their NUL.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config/dict.h"
#include "config/dict_open.h"
#include "programs/program_help.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/readlline.h"
#include "util/stringops.h"
#include "util/vstream.h"
#include "util/vstring.h"

using namespace vorn;

namespace {

// Exits with 2, so a script can tell a bad command line from a key that is absent, which exits
// with 1.
[[noreturn]] void usage(const char* myname) {
    fprintf(stderr,
            "usage: %s type:file            build the table from file\n"
            "       %s -q key type:file     print the value of key\n"
            "       %s -s type:file         list every key and value\n",
            myname, myname, myname);
    exit(2);
}

// Splits "type:name"; the type must be registered.
void split_table_name(const char* table_name, char** type, char** name) {
    const char* colon = strchr(table_name, ':');
    // Refuses a missing colon, an empty type (":file") and an empty name ("hash:"). The null test
    // has to come first, as the other two use the pointer.
    if (colon == nullptr || colon == table_name || colon[1] == 0)
        msg_fatal("bad table name \"%s\": need \"type:name\"", table_name);
    *type = mystrndup(table_name, (int)(colon - table_name));
    *name = mystrdup(colon + 1);
    ARGV* types = dict_mapnames();
    bool known = false;
    for (int i = 0; i < types->argc; i++)
        if (strcmp(types->argv[i], *type) == 0) known = true;
    argv_free(types);
    if (!known) msg_fatal("unknown table type \"%s\" in \"%s\"", *type, table_name);
}

// The name serves twice: as the path of the text source and, with ".db" added, as the finished
// table. An existing table stays in place until the rename at the end.
int build(const char* type, const char* name) {
    VSTREAM* src = vstream_fopen(name, O_RDONLY, 0);
    if (src == nullptr) msg_fatal("open source file %s: %m", name);

    VSTRING* tmp_name = vstring_alloc(100);
    // The process id keeps two simultaneous builds out of each other's temporary file. Staying in
    // the target's directory lets rename replace the old table in one step.
    vstring_sprintf(tmp_name, "%s.tmp.%ld", name, (long)getpid());
    DICT* dict = dict_open3(type, vstring_str(tmp_name), O_RDWR | O_CREAT | O_TRUNC,
                            DICT_FLAG_KEY_NUL | DICT_FLAG_DUP_WARN | DICT_FLAG_LOCK);
    VSTRING* line = vstring_alloc(100);
    int lineno = 0;
    int count = 0;
    while (readlline(line, src, &lineno)) {
        // Splits the line in place: "alice  bob smith  " becomes key "alice" and value "bob
        // smith". Only the first run of blanks separates, so a value may contain blanks itself.
        char* key = vstring_str(line);
        char* cp = key;
        while (*cp && !isspace((unsigned char)*cp)) cp++;
        // At the end of the line there is no blank to overwrite, and stepping further would pass
        // the terminator.
        if (*cp) *cp++ = 0;
        while (*cp && isspace((unsigned char)*cp)) cp++;
        *trimblanks(cp, 0) = 0;
        if (*cp == 0) {
            // Leave nothing half-built behind.
            dict->close(dict);
            // The table was opened without the suffix, but the file on disk carries it, so it is
            // added before the unlink.
            vstring_sprintf_append(tmp_name, ".db");
            (void)unlink(vstring_str(tmp_name));
            msg_fatal("%s, line %d: expected \"key value\", found \"%s\"", name, lineno, key);
        }
        // Key and value both point into the line buffer, which the next readlline call fills
        // again.
        dict->update(dict, key, cp);
        count++;
    }
    // A read error also ends the loop above, just as end of file does. Checking here stops a table
    // made from a partly read source from replacing the good one.
    if (vstream_fclose(src)) msg_fatal("read source file %s: %m", name);
    // Must precede the rename, so that the table is complete before it appears under its final
    // name.
    dict->close(dict);

    // The table file is the name with ".db" for the file types built here.
    VSTRING* from = vstring_alloc(100);
    VSTRING* to = vstring_alloc(100);
    // With name "/etc/access" and process id 123, "/etc/access.tmp.123.db" becomes
    // "/etc/access.db".
    vstring_sprintf(from, "%s.db", vstring_str(tmp_name));
    vstring_sprintf(to, "%s.db", name);
    if (rename(vstring_str(from), vstring_str(to)) < 0)
        msg_fatal("rename %s to %s: %m", vstring_str(from), vstring_str(to));
    vstring_free(from);
    vstring_free(to);
    vstring_free(line);
    vstring_free(tmp_name);
    return 0;
}

// Returns the exit status: 0 when the key is found, 1 when it is absent.
int query(const char* type, const char* name, const char* key) {
    DICT* dict = dict_open3(type, name, O_RDONLY, DICT_FLAG_LOCK);
    const char* value = dict->lookup(dict, key);
    int status = 1;
    if (value != nullptr) {
        vstream_printf("%s\n", value);
        vstream_fflush(VSTREAM_OUT);
        // A null value alone doesn't mean absent: dict_errno separates a failed lookup, which is
        // fatal, from a missing key, which leaves status at 1.
        status = 0;
    } else if (dict_errno) {
        msg_fatal("%s:%s: temporary lookup failure for \"%s\"", type, name, key);
    }
    dict->close(dict);
    return status;
}

int list(const char* type, const char* name) {
    DICT* dict = dict_open3(type, name, O_RDONLY, DICT_FLAG_LOCK);
    const char* key;
    const char* value;
    // The first call starts the walk and later ones continue it; a nonzero result ends it, so an
    // empty table prints nothing.
    for (int func = DICT_SEQ_FUN_FIRST; dict->sequence(dict, func, &key, &value) == 0;
         func = DICT_SEQ_FUN_NEXT)
        vstream_printf("%s %s\n", key, value);
    if (vstream_fflush(VSTREAM_OUT)) msg_fatal("write standard output: %m");
    dict->close(dict);
    return 0;
}

}  // namespace

const char help_text[] =
    "usage: vornmap type:file\n"
    "       vornmap -q key type:file\n"
    "       vornmap -s type:file\n"
    "\n"
    "vornmap - builds and queries lookup tables. Without options it builds the\n"
    "table type:file (e.g. hash:/etc/vornserver/access) from the text file named\n"
    "file (\"key value\" lines, comments and continuation lines as in main.conf).\n"
    "\n"
    "options:\n"
    "  -q key           print the value of key; exit 1 if it is absent\n"
    "  -s               list every key and value\n"
    "  --help           print this text and exit\n";

int main(int argc, char** argv) {
    // Runs before getopt, whose option string has no long options and would send "--help" to
    // usage.
    vorn::program_help(argc, argv, help_text);
    const char* myname = argc > 0 ? vorn::basename(argv[0]) : "vornmap";
    const char* query_key = nullptr;
    bool sequence = false;
    int ch;
    while ((ch = getopt(argc, argv, "q:s")) > 0) {
        switch (ch) {
            case 'q':
                query_key = optarg;
                break;
            case 's':
                sequence = true;
                break;
            default:
                usage(myname);
        }
    }
    // Exactly one operand must remain, and -q excludes -s.
    if (optind + 1 != argc || (query_key && sequence)) usage(myname);

    char* type;
    char* name;
    split_table_name(argv[optind], &type, &name);
    int status;
    // Tests the pointer, not the text, so -q with an empty key still queries instead of starting a
    // build.
    if (query_key)
        status = query(type, name, query_key);
    else if (sequence)
        status = list(type, name);
    else
        status = build(type, name);
    myfree(type);
    myfree(name);
    return status;
}
