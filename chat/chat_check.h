// Client access restrictions: the restriction list (client_restrictions or
// its service variant) is parsed once per process by chat_check_init, before
// privileges are dropped, and evaluated against a ChatState's client, request
// command or mail address: status 0 no decision, 1 permit, 2 reject; the entry
// points return 0 (go on) or -1 (refuse). A table that cannot answer ends the
// process: a decision is never guessed. Single-threaded.
#ifndef VORN_CHAT_CHAT_CHECK_H
#define VORN_CHAT_CHAT_CHECK_H

#include "chat/chat_state.h"
#include "config/match_list.h"
#include "util/argv.h"
#include "util/htable.h"
#include "util/vstring.h"

namespace vorn {

// Statuses of an evaluation.
#define CHAT_CHECK_DUNNO 0
#define CHAT_CHECK_OK 1
#define CHAT_CHECK_REJECT 2

// The nesting of restriction classes is limited to this depth; a class that
// names itself, directly or through other classes, is a fatal configuration
// error naming the class.
#define CHAT_CHECK_MAX_NESTING 50

// Process-wide state built by chat_check_init (null before it ran).
extern ARGV* _client_restrctions;       // the parsed restriction list
extern HTABLE* _rest_classes;           // class name -> parsed ARGV*
extern MATCH_LIST* _mynetworks;         // mynetworks, by client name and address
extern VSTRING* error_text;             // scratch buffer of the evaluation
extern MATCH_LIST* match_par_dom_list;  // parent_domain_matches_subdomains

// Reply codes for programs that build replies; the library does not read them.
extern int var_non_fqdn_code;    // 504
extern int var_unk_name_code;    // 450
extern int var_bad_name_code;    // 501
extern int var_unk_client_code;  // 450
extern int var_defer_code;       // 450
extern int var_reject_code;      // 554

// Builds the process-wide state from mynetworks, var_client_checks and
// restriction_classes; opens and registers the tables named there. A class
// without definition or a table that cannot be opened is fatal. Calling it
// again replaces the lists (tables stay registered).
void chat_check_init();
// Splits the text at commas and white space into a new ARGV (the caller
// frees it with argv_free); every word with a colon that is not a
// registered table yet is opened read-only and registered under the word.
ARGV* chat_check_parse(const char* checks);

// Entry points: 0 go on, -1 refuse. A missing or empty list accepts.
int chat_check_client(ChatState& state);
int chat_check_command(ChatState& state);
// Also accepts a null or empty address.
int chat_check_mail(ChatState& state, const char* address);

// Evaluates a list; the first non-zero status ends it; 0 when it runs out.
// def_acl (null for none) names the map restriction a bare "type:name"
// element stands for.
int generic_checks(ChatState* state, ARGV* restrictions, const char* reply_name,
                   const char* reply_class, const char* def_acl);
// Interprets an access map value found for datum in table.
int check_table_result(ChatState* state, const char* table, const char* value, const char* datum,
                       const char* reply_name, const char* reply_class, const char* def_acl);
// One lookup of key (in lower case) when flags is 0 or shares a bit with the
// table's flags. *found says whether an entry was found. The table must be
// registered (else panic).
int check_access(ChatState* state, const char* table, const char* key, int flags, int* found,
                 const char* reply_name, const char* reply_class, const char* def_acl);
// The domain, then its parents with their leading dot (.b.c, .c) in tables
// with DICT_FLAG_FIXED only. A numeric address is looked up whole only.
int check_domain_access(ChatState* state, const char* table, const char* domain, int flags,
                        int* found, const char* reply_name, const char* reply_class,
                        const char* def_acl);
// 1 when name is the map restriction map_command and the next element is a
// table; *cpp then stands on the table. A missing or colon-less next element
// draws a warning and is consumed; the result is then 0.
int is_map_command(ChatState* state, const char* name, const char* map_command, char*** cpp);
// 1 when parent_domain_matches_subdomains lists the feature.
int match_parent_style(const char* name);
// The address without its extension (new text, caller frees), or null when
// delimiter is 0, the address does not contain it, or the local part has no
// extension. With extension non-null, *extension is set to a new text with
// the delimiter and the extension, or null.
char* strip_addr(const char* full, char** extension, int delimiter);
// Cuts the local part at its first delimiter and returns the text after it,
// or null (nothing cut) when there is none or the local part begins with it.
char* split_addr(char* localpart, int delimiter);

}  // namespace vorn

#endif
