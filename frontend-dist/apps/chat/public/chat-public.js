// The public join page: reads the invite code from the link's fragment (or
// its "code" query parameter), checks its form, and asks this instance
// whether the invite is valid before the visitor signs in to join.

const CODE = /^[A-Za-z0-9_-]{4,128}$/;

function inviteCode(loc) {
  const fragment = decodeURIComponent((loc.hash || '').replace(/^#/, '')).trim();
  if (fragment) return fragment;
  return (new URLSearchParams(loc.search).get('code') || '').trim();
}

class ChatPublic extends HTMLElement {
  connectedCallback() {
    this.render('Checking your invite…');
    const code = inviteCode(window.location);
    if (!CODE.test(code)) {
      this.render('This invite link is not valid.');
      return;
    }
    fetch('/extapi/chat/v1/invite/' + encodeURIComponent(code) + '/validate', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: '{}',
      cache: 'no-store',
    })
      .then((r) => r.json())
      .then((reply) => {
        if (reply && reply.result && reply.data) {
          const name = reply.data.serverName || 'a chat server';
          this.render('You are invited to ' + name + '. Sign in to join.');
        } else {
          this.render((reply && typeof reply.data === 'string' && reply.data) || 'This invite is not valid.');
        }
      })
      .catch(() => this.render('The invite could not be checked. Try again later.'));
  }

  render(text) {
    this.textContent = '';
    const p = document.createElement('p');
    p.textContent = text;
    this.appendChild(p);
  }
}

customElements.define('chat-public', ChatPublic);
