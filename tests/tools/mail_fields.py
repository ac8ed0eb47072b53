#!/usr/bin/env python3
"""Reads one RFC 5322 message from the file named on the command line with Python's email
package and prints, as JSON, the fields the outgoing-message tests compare: subject, from, to
and cc as [name, address] pairs, whether a Bcc header exists, the attachments' file names, the
plain-text body with LF line ends, and the number of defects the parser noted."""
import email
import email.policy
import json
import sys


def pairs(message, name):
    header = message[name]
    if header is None:
        return []
    return [[a.display_name, a.addr_spec] for a in header.addresses]


with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)

body = message.get_body(preferencelist=("plain",))
print(json.dumps({
    "subject": str(message["subject"]) if message["subject"] is not None else None,
    "from": pairs(message, "from"),
    "to": pairs(message, "to"),
    "cc": pairs(message, "cc"),
    "bcc": message["bcc"] is not None,
    "attachments": [part.get_filename() for part in message.iter_attachments()],
    "text": body.get_content().replace("\r\n", "\n") if body is not None else None,
    "defects": len(message.defects),
}, ensure_ascii=True))
