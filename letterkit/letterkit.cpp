// letterkit: the loader, the entry point's work and the three MIME examples.
#include "letterkit/letterkit.h"

#include <cstdio>
#include <ctime>

#include "core/vornarray.h"
#include "oster/file.h"
#include "oster/mime.h"

namespace vorn {

// Nothing is returned to tell a failed load from an empty file; both leave the caller with an
// empty text.
void loademailfile(const VornString_Base& path, VornString_Base& text) {
    text.clear();
    if (path.length() == 0) return;
    File file(path);
    FileReader reader(file);
    int64_t length = file.length();
    // The length is 64-bit but read takes an int. Without the cap, a file of 3,000,000,000 bytes
    // would give a negative count after the cast; with it, at most 2,147,483,646 bytes are
    // requested.
    if (length > INT32_MAX - 1) length = INT32_MAX - 1;
    // The text ends up holding what was actually read: a file that shrank
    // since its length was taken gives fewer bytes, never stale ones.
    reader.read(text, static_cast<int>(length));
}

int letterkit_main(int argc, char** argv) {
    // A missing argument prints the usage and still exits with 0, so a calling script cannot tell
    // this from a normal run.
    if (argc < 2 || argv[1] == nullptr) {
        printf("Usage: letterkit [*.EML]\n       letterkit test.eml\n");
        return 0;
    }
    VornString_Base path(argv[1]);
    VornString_Base text;
    // The result is not checked: for an unreadable path the message is built from an empty text,
    // the three labels are still printed and the exit status is 0.
    loademailfile(path, text);

    MimeMessage* message = new MimeMessage(text);
    VornString_Base subject, sender, body, second;
    InternetAddress from;
    message->getSubject(subject);
    message->getFrom(from);
    from.toString(sender);
    // The last argument selects the body, 0 for plain text and 1 for HTML as in parseMessage;
    // second is filled for the call's sake and not printed.
    message->getTextPlainHtml(body, second, 0);
    printf("Subject: %s\nFrom: %s\nBody: %s\n", subject.c_str(), sender.c_str(), body.c_str());
    delete message;
    return 0;
}

namespace {
// Placeholder mailboxes in a reserved test domain.
const char kSender[] = "sender@letterkit.test";
const char* const kRecipient[] = {"recipient1@letterkit.test", "recipient2@letterkit.test",
                                  "recipient3@letterkit.test", "recipient4@letterkit.test",
                                  "recipient5@letterkit.test", "recipient6@letterkit.test"};
// "test account" and "recipient" in GBK.
const char kSenderName[] = "\xB2\xE2\xCA\xD4\xD5\xCA\xBA\xC5";
const char kRecipientName[] = "\xCA\xD5\xBC\xFE\xC8\xCB";
// Content id looked up by parseMessage.
const char kRelatedCid[] = "20061120$123456$654321@local";
}  // namespace

void createMessage(VornString_Base& text) {
    MimeMessage* message = new MimeMessage();
    const VornString_Base none;
    const VornString_Base gbk("gbk");

    message->setSubject("test mail", none);

    message->setSender(kSender, nullptr);
    message->setSender(kSender, kSenderName);

    // i / 2 gives the recipient kinds 0, 0, 1, 1, 2, 2, and odd entries also get a display name.
    // For i = 3 that is kind 1, recipient4 and the GBK name followed by '4'. The digit arithmetic
    // holds only up to i = 8.
    for (int i = 0; i < 6; ++i) {
        VornString_Base name;
        if (i % 2 == 1) {
            name.set(kRecipientName);
            name.append(static_cast<char>('1' + i));
        }
        message->addRecipients(i / 2, kRecipient[i], i % 2 == 1 ? name.c_str() : nullptr, nullptr);
    }

    message->headers.addHeader("X-Mailer", "Pellum 2.0", -1);

    message->setTextPlainHtml("This is a test mail created by Pellum", none, 0);
    message->setTextPlainHtml("This is a mail encoded by gbk", gbk, 0);
    message->setTextPlainHtml("text plain", none, 0);
    message->setTextPlainHtml("text plain", gbk, 0);

    message->setTextHtml("<HTML><BODY>This is a test mail</BODY></HTML>", none);
    message->setTextHtml("<HTML><BODY>This is a mail encoded by gbk</BODY></HTML>", gbk);
    message->setTextHtml("<HTML><BODY>This is a mail encoded by gbk</BODY></HTML>", none);
    message->setTextHtml("<HTML><BODY>This is a mail encoded by gbk</BODY></HTML>", gbk);

    const VornString_Base empty;
    // All four attachments share one name and have empty content; the first two pass a type and
    // the last two an empty one. parseMessage and modifyMessage look up this same name, so keep
    // the three in step.
    for (int i = 0; i < 4; ++i)
        message->addAttachment(empty, "attr1.jpg", i < 2 ? "image/jpeg" : "");

    VornString_Base cid;
    for (int i = 0; i < 4; ++i)
        message->addRelatedAttachment(empty, "/images/attr1.jpg", cid, i < 2 ? "image/jpeg" : "");

    // Kept for the reader: the composed message as text.
    message->toString(text);
    delete message;
}

// The length is passed separately because the bytes need not end in NUL, as with fuzzer input.
// Printing goes through %s, so a value holding a NUL is shown only up to it.
void parseMessage(const char* data, int32_t n) {
    MimeMessage* message = new MimeMessage(data, n);

    VornString_Base subject;
    message->getSubject(subject);
    printf("Subject: %s\n", subject.c_str());

    InternetAddress from;
    message->getFrom(from);
    printf("From: \"%s\" <%s>\n", from.personal.c_str(), from.address.c_str());

    VornArray<InternetAddress> to(0);
    // Only kind 0 is read, which in a message from createMessage covers the first two addresses;
    // kinds 1 and 2 are not listed.
    message->getRecipients(0, to);
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < to.length(); ++i)
            printf("To: \"%s\" <%s>\n", to[i].personal.c_str(), to[i].address.c_str());

    VornString_Base priority;
    message->headers.getHeader("X-Priority", priority, "");
    printf("X-Priority: %s\n", priority.c_str());

    VornString_Base text, second;
    message->getTextPlainHtml(text, second, 0);
    printf("BodyTextPlain: %s\n", text.c_str());
    VornString_Base html, second2;
    message->getTextPlainHtml(html, second2, 1);
    printf("BodyTextHtml: %s\n", html.c_str());

    time_t sent = 0;
    message->getSentDate(sent);

    VornArray<VornString_Base> names(0);
    message->getAllAttachmentFilenames(names);
    VornString_Base data1;
    message->getAttachment("attr1.jpg", data1);
    // The array holds plain pointers that are not deleted here, and they are used only while
    // message still exists. Null entries are skipped.
    VornArray<MimeBodyPart*> attachments(0);
    message->getAllAttachments(attachments);
    for (uint32_t i = 0; i < attachments.length(); ++i) {
        if (!attachments[i]) continue;
        VornString_Base type, name;
        attachments[i]->getContentType(type);
        attachments[i]->getFileName(name);
    }

    VornArray<VornString_Base> cids(0);
    message->getAllRelatedAttachmentCIDs(cids);
    VornString_Base related, relatedType;
    message->getRelatedAttachment(kRelatedCid, related, relatedType);
    VornArray<MimeBodyPart*> relatedParts(0);
    message->getAllRelatedAttachments(relatedParts);
    for (uint32_t i = 0; i < relatedParts.length(); ++i) {
        if (!relatedParts[i]) continue;
        VornString_Base type, cid, location;
        relatedParts[i]->getContentType(type);
        relatedParts[i]->getContentID(cid);
        relatedParts[i]->getContentLocation(location);
    }

    delete message;
}

void modifyMessage(VornString_Base& text) {
    MimeMessage* message = new MimeMessage(text);
    const VornString_Base empty;

    message->setTextPlainHtml(empty, empty, 0);
    message->setTextHtml(empty, empty);

    // The removals run from narrow to broad: by name twice, since names may repeat, then by index,
    // then all. Calling removeAllAttachment earlier would leave the others nothing to act on.
    message->removeAttachment(VornString_Base("attr1.jpg"));
    message->removeAttachment(VornString_Base("attr1.jpg"));
    message->removeAttachment(2);
    message->removeAllAttachment();
    message->removeAllRelatedAttachment();

    // The result is built in a separate string, and text is replaced only once that is complete.
    VornString_Base changed;
    message->toString(changed);
    text = changed;
    delete message;
}

}  // namespace vorn
