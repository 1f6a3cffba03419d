#!/usr/bin/env node
// Writes bench-data/labelled-prompts.jsonl: prompts written the way people paste them
// (letters, CVs, medical notes, support tickets, code and config, chat in several
// languages and scripts), each with the spans of its private values and their
// category, and prompts with nothing private among near-misses ("Grace period",
// timestamps, order numbers, versions, loopback addresses).
//
// Templates below are written by hand; {slot}s are filled from hand-written pools with a
// seeded draw, so the file is the same on every run. Inline [[category|text]] marks a
// fixed labelled span. One JSON object a line:
//   { "id", "genre", "lang", "text", "labels": [{ "start", "end", "category", "text" }] }
// Usage: node tools/make-labelled-set.mjs   (the set is kept in the repository; rerun
// only to change it)
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

// Seeded draws (mulberry32).
let seed = 20240611;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const digits = (count) => Array.from({ length: count }, () => Math.floor(random() * 10)).join('');

// ---- Value pools ------------------------------------------------------------------------

const FULL_NAMES = [
  'Priya Raghunathan', 'José García', 'Zoë Ångström', 'Nguyễn Văn An', 'Ольга Петрова', 'Łukasz Nowak',
  'Søren Kierkegaard', 'Michael Brown', 'Sarah Connor', 'Jean-Luc Moreau', "Siobhán O'Connor", 'Ahmed Hassan',
  'Fatima Al-Zahra', 'Kwame Mensah', 'Ingrid Johansson', 'Mateo Fernández', 'Chiara Bianchi', 'Hans Müller',
  'Anna Kowalska', 'Dmitri Ivanov', 'Mei Lin Chen', 'Rahul Sharma', 'Aisha Bello', 'Lars Eriksen', 'Elena Popescu',
  'Tomás Ó Briain', 'Ludwig van der Berg', 'María José Rodríguez', 'Emily Watson', 'David Cohen', 'Yusuf Demir',
  'Carlos Eduardo Silva', 'Ana Sousa', 'Pieter de Vries', 'Katarzyna Wiśniewska', 'Oleksandr Shevchenko',
  'Giulia Romano', 'Thomas Anderson', 'Laura Martínez', 'Jessica Taylor', 'Robert Kowalczyk', 'Sophie Dubois',
  'Aleksandra Nowicka', 'Ravi Patel', 'Hiroshi Tanaka', 'Camille Laurent', 'Jonas Becker', 'Ewa Zielińska',
];
const FIRST_NAMES = [
  'Priya', 'José', 'Zoë', 'Ольга', 'Łukasz', 'Søren', 'Michael', 'Sarah', 'Siobhán', 'Ahmed', 'Fatima', 'Kwame',
  'Ingrid', 'Mateo', 'Chiara', 'Hans', 'Anna', 'Dmitri', 'Rahul', 'Aisha', 'Lars', 'Elena', 'Emily', 'David',
  'Yusuf', 'Giulia', 'Laura', 'Jessica', 'Sophie', 'Ravi', 'Camille', 'Jonas', 'Ewa', 'Natalia', 'Olivia', 'Ethan',
];
// Names that are in no word list, for prompts without a cue before them.
const RARE_NAMES = ['Hedy Lamarr', 'Xanthe Okonkwo-Briggs', 'Thandiwe Mahlangu', 'Bartholomew Quist', 'Oisín Mac Giolla', 'Ngaio Tewhare', 'Zbigniew Brzęczyszczykiewicz', 'Aurelio Vantaggiato'];
const INFORMAL_PLACES = ['the flat above the bakery on Mill Lane', 'the blue house next to the Tesco on Ashby Road', 'my parents\' place in Little Snoring', 'the corner of 5th and Pine'];
const LOWER_NAMES = ['john smith', 'maria garcia', 'peter jones', 'emma wilson', 'daniel becker', 'sofia rossi'];
const CJK_NAMES = ['张伟', '王芳', '李娜', '中村あゆみ', '田中', '김민준', '刘洋'];
const CITIES = ['Berlin', 'Paris', 'Madrid', 'Manchester', 'Chicago', 'Toronto', 'Sydney', 'Mumbai', 'Amsterdam', 'Warsaw', 'Lisbon', 'Boston', 'Munich', 'Lyon', 'Seattle'];
const ADDRESSES = [
  '221B Baker Street, London NW1 6XE', 'Hauptstraße 5, 10115 Berlin', '12 rue de la Paix, 75002 Paris',
  '1600 Pennsylvania Avenue NW, Washington, DC 20500', 'Calle Mayor 5, 28013 Madrid', 'Keizersgracht 123, 1015 CJ Amsterdam',
  '45 George Street, Sydney NSW 2000', '100 Queen St W, Toronto, ON M5H 2N2', 'Flat 3, 12 High Street, Oxford OX1 4AH',
  '742 Evergreen Terrace, Springfield, IL 62704', 'Berliner Str. 12a, 60311 Frankfurt am Main', 'Kerkstraat 45, 3511 LK Utrecht',
  '88 Oak Avenue, Apt 4B', 'Bengaluru 560001', 'Avenida da Liberdade 110, Lisboa', '3 Elm Road, Leeds LS6 2AB',
  '17 boulevard Haussmann, 75009 Paris', 'Via Roma 10, Milano', '55 Market Street, Suite 300, San Francisco, CA 94105',
  'Unter den Linden 77, 10117 Berlin',
];
const EMAILS = [
  'priya.r@gmail.com', 'jose.garcia@empresa.es', 'o.petrova@yandex.ru', 'lukasz.nowak@wp.pl', 'mbrown1984@outlook.com',
  'sarah.connor@skynet-labs.io', 'h.mueller@gmx.de', 'c.bianchi@libero.it', 'kwame.mensah@company.co.uk', 'support+ticket42@acme.com',
];
const PHONES = [
  '+44 20 7946 0958', '(415) 555-2671', '+1 415 555 2671', '06 12 34 56 78', '+33 6 12 34 56 78', '0151 23456789',
  '+49 151 23456789', '0412 345 678', '+61 412 345 678', '+91 98765 43210', '07700 900123', '+34 612 345 678',
  '+31 6 12345678', '+39 312 345 6789', '212-555-0187',
];
const CARDS = ['4111 1111 1111 1111', '5500 0000 0000 0004', '3782 822463 10005', '6011 1111 1111 1117', '4012 8888 8888 1881', '5105 1051 0510 5100', '4242424242424242'];
const IBANS = ['DE89 3704 0044 0532 0130 00', 'GB82 WEST 1234 5698 7654 32', 'FR14 2004 1010 0505 0001 3M02 606', 'ES91 2100 0418 4502 0005 1332', 'NL91ABNA0417164300', 'IT60 X054 2811 1010 0000 0123 456', 'BE68 5390 0754 7034'];
const IPS = ['192.168.1.20', '10.0.4.17', '172.16.254.3', '203.0.113.45', '81.2.69.142', '2001:db8::8a2e:370:7334', '34.120.55.7'];
const AGES = ['34 years old', '52-year-old', 'aged 67', '29 years old', '41 years old', '8 years old'];
const DOBS = ['19/06/1954', '1987-03-12', '3 March 1980', '12.08.1975', '07/22/1991'];
const WEIGHTS = ['82 kg', '180 lbs', '64 kg', '11 st', '95 kg', '140 pounds'];
const CONDITIONS = ["Crohn's disease", 'type 2 diabetes', 'asthma', 'multiple sclerosis', 'epilepsy', 'hypertension', 'rheumatoid arthritis', "Parkinson's disease", 'coeliac disease', 'bipolar disorder', 'endometriosis', 'psoriasis', 'migraine', 'COPD', 'lupus'];
const SSNS = ['592-39-5387', '536-22-1841', '401-72-3390', '219-45-7781'];
const NINOS = ['AB 12 34 56 C', 'JG103795A', 'SN 47 29 18 B', 'PR876543D'];
const PASSPORTS = ['533380006', 'X1234567', 'C01X00T47', '924517683'];
const SECRET_ASSIGNMENTS = [
  ['AWS_ACCESS_KEY_ID=', 'AKIAIOSFODNN7EXAMPLE'],
  ['aws_secret_access_key = ', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY'],
  ['GITHUB_TOKEN=', 'ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8'],
  ['STRIPE_SECRET_KEY=', 'sk_live_51HxQmZ2eZvKYlo2C8f3Jd9aQ'],
  ['DB_PASSWORD=', 'Tr0ub4dor&3x!'],
  ['password: ', 'correct-horse-battery-9'],
  ['SLACK_BOT_TOKEN=', 'xoxb-2244668800-1357913579-AbCdEfGhIjKlMnOpQrStUvWx'],
  ['api_key: ', 'f3a9c1e07b5d4a2c8e6f1b3d5a7c9e0b'],
];
const JWT = 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c';
const URL_PASSWORDS = ['Sup3rS3cret', 'p4ssw0rd2024', 'hunter2hunter2', 'Zx9-qL2-vT7'];

function dni() {
  const number = 10000000 + Math.floor(random() * 89999999);
  return `${number}${'TRWAGMYFPDXBNJZSQVHLCKE'[number % 23]}`;
}
function bsn() {
  for (;;) {
    const d = digits(8).split('').map(Number);
    if (d[0] === 0) continue;
    const sum = d.reduce((total, digit, i) => total + digit * (9 - i), 0);
    const last = sum % 11;
    if (last <= 9) return [...d, last].join('');
  }
}
const VERHOEFF_D = [
  [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [1, 2, 3, 4, 0, 6, 7, 8, 9, 5], [2, 3, 4, 0, 1, 7, 8, 9, 5, 6], [3, 4, 0, 1, 2, 8, 9, 5, 6, 7],
  [4, 0, 1, 2, 3, 9, 5, 6, 7, 8], [5, 9, 8, 7, 6, 0, 4, 3, 2, 1], [6, 5, 9, 8, 7, 1, 0, 4, 3, 2], [7, 6, 5, 9, 8, 2, 1, 0, 4, 3],
  [8, 7, 6, 5, 9, 3, 2, 1, 0, 4], [9, 8, 7, 6, 5, 4, 3, 2, 1, 0],
];
const VERHOEFF_P = [
  [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [1, 5, 7, 6, 2, 8, 3, 0, 9, 4], [5, 8, 0, 3, 7, 9, 6, 1, 4, 2], [8, 9, 1, 6, 0, 4, 3, 5, 2, 7],
  [9, 4, 5, 3, 1, 2, 6, 8, 7, 0], [4, 2, 8, 6, 5, 7, 3, 9, 0, 1], [2, 7, 9, 3, 8, 0, 6, 4, 1, 5], [7, 0, 4, 6, 9, 1, 3, 2, 5, 8],
];
const VERHOEFF_INV = [0, 4, 3, 2, 1, 5, 6, 7, 8, 9];
function aadhaar() {
  const body = `${2 + Math.floor(random() * 8)}${digits(10)}`;
  let c = 0;
  const reversed = body.split('').reverse().map(Number);
  for (let i = 0; i < reversed.length; i += 1) c = VERHOEFF_D[c][VERHOEFF_P[(i + 1) % 8][reversed[i]]];
  const full = body + VERHOEFF_INV[c];
  return `${full.slice(0, 4)} ${full.slice(4, 8)} ${full.slice(8)}`;
}
function nir() {
  const body = `${pick(['1', '2'])}${digits(2)}${String(1 + Math.floor(random() * 12)).padStart(2, '0')}${pick(['75', '69', '13', '33'])}${digits(3)}${digits(3)}`;
  const key = String(97 - Number(BigInt(body) % 97n)).padStart(2, '0');
  return `${body[0]} ${body.slice(1, 3)} ${body.slice(3, 5)} ${body.slice(5, 7)} ${body.slice(7, 10)} ${body.slice(10)} ${key}`;
}

const SLOTS = {
  name: ['name', () => pick(FULL_NAMES)],
  first: ['name', () => pick(FIRST_NAMES)],
  lowername: ['name', () => pick(LOWER_NAMES)],
  rarename: ['name', () => pick(RARE_NAMES)],
  informalplace: ['location', () => pick(INFORMAL_PLACES)],
  cjkname: ['name', () => pick(CJK_NAMES)],
  city: ['location', () => pick(CITIES)],
  address: ['location', () => pick(ADDRESSES)],
  email: ['email', () => pick(EMAILS)],
  phone: ['phone', () => pick(PHONES)],
  card: ['financial', () => pick(CARDS)],
  iban: ['financial', () => pick(IBANS)],
  ip: ['ipAddress', () => pick(IPS)],
  age: ['age', () => pick(AGES)],
  dob: ['age', () => pick(DOBS)],
  weight: ['weight', () => pick(WEIGHTS)],
  condition: ['medicalCondition', () => pick(CONDITIONS)],
  ssn: ['idNumber', () => pick(SSNS)],
  nino: ['idNumber', () => pick(NINOS)],
  passport: ['idNumber', () => pick(PASSPORTS)],
  dni: ['idNumber', dni],
  bsn: ['idNumber', bsn],
  aadhaar: ['idNumber', aadhaar],
  nir: ['idNumber', nir],
  account: ['idNumber', () => digits(8)],
  jwt: ['secret', () => JWT],
  urlpassword: ['secret', () => pick(URL_PASSWORDS)],
};

// ---- Templates: [genre, language, copies, text] ---------------------------------------------

const T = [
  // Letters and e-mails
  ['letter', 'en', 14, 'Dear {first},\n\nThank you for your letter of last week. I have attached the signed lease for the flat at {address}. Please confirm the deposit was received.\n\nKind regards,\n{name}'],
  ['letter', 'en', 12, 'Can you make this email more polite?\n\n"Hi {first}, we still have not received payment for invoice 2024-118. Please transfer the amount to {iban} by Friday or call me on {phone}. Thanks, {name}"'],
  ['letter', 'en', 10, 'Rewrite this reference letter: I have known {name} for six years as my colleague at the clinic in {city}. She can be reached at {email}.'],
  ['letter', 'de', 10, 'Bitte übersetze ins Englische:\n\nSehr geehrte Frau {name},\n\nwir bestätigen Ihren Termin am 14. Mai. Unsere Adresse: {address}. Rückfragen gerne unter {phone}.\n\nMit freundlichen Grüßen\n{name}'],
  ['letter', 'fr', 10, 'Peux-tu corriger ce courrier ?\n\nBonjour {first},\n\nJe vous écris au sujet du logement situé au {address}. Vous pouvez me joindre au {phone} ou par e-mail : {email}.\n\nCordialement,\n{name}'],
  ['letter', 'es', 8, 'Mejora este correo: Hola {first}, te envío los datos para la transferencia: titular {name}, IBAN {iban}. Mi DNI es {dni}. Un saludo.'],
  ['letter', 'en', 8, 'Draft a complaint to my landlord Mr. {name} about the boiler at {address}. Mention that I have {condition} and the cold makes it worse.'],
  // CVs
  ['cv', 'en', 12, 'Improve my CV summary:\n\n{name}\n{address}\n{phone} | {email}\nDate of birth: {dob}\n\nSenior data engineer with 10 years of experience in Python, Spark and Kafka. Led a team of 6 at a fintech in {city}.'],
  ['cv', 'de', 6, 'Lebenslauf\nName: {name}\nAnschrift: {address}\nTelefon: {phone}\nE-Mail: {email}\nGeburtsdatum: {dob}\n\nBitte formuliere das Profil professioneller.'],
  ['cv', 'en', 8, 'Here is my cover letter, make it shorter. My name is {name}, I am {age} and I moved to {city} last year. I speak English and Polish.'],
  // Medical notes
  ['medical', 'en', 14, 'Summarise this referral note in plain language:\n\nPatient {name}, DOB {dob}, {age}. History of {condition}. Weight {weight}. Referred by Dr. {name} for review. NHS no. on file.'],
  ['medical', 'en', 10, 'My mum was diagnosed with {condition} last month. She is {age} and weighs {weight}. What questions should we ask the consultant?'],
  ['medical', 'en', 12, 'I weigh {weight} and I am {age}. I was diagnosed with {condition} in 2019. Can you suggest a meal plan?'],
  ['medical', 'de', 6, 'Arztbrief kürzen: Patientin {name}, geb. {dob}, bekannte {condition}. Gewicht {weight}. Wohnhaft {address}.'],
  ['medical', 'en', 6, "Write a sick note for my employer. I'm {name}, employee ID not needed. I suffer from {condition} and had a flare-up this week."],
  // Support tickets
  ['ticket', 'en', 12, 'Customer ticket #48213: {name} ({email}) says the card ending {card} was charged twice. Phone: {phone}. Please draft a reply.'],
  ['ticket', 'en', 10, 'Summarise this ticket: user reports login failures from {ip} since the update. Contact: {first} at {email}. Priority high.'],
  ['ticket', 'en', 8, 'Refund request: please refund order 20240512 to card {card}, cardholder {name}, billing address {address}.'],
  ['ticket', 'en', 10, 'HR asked me to check this form. Employee: {name}. SSN: {ssn}. Bank account number: {account}. Is anything missing?'],
  ['ticket', 'en', 10, 'Payroll question: my National Insurance number is {nino} and my passport number is {passport}. Which one goes on the P46?'],
  ['ticket', 'nl', 5, 'Kun je deze e-mail vertalen? Beste {first}, mijn BSN is {bsn} en mijn adres is {address}. Groeten, {name}'],
  ['ticket', 'en', 5, 'For the visa form: Aadhaar {aadhaar}, passport no. {passport}, name {name}, address {address}.'],
  ['ticket', 'fr', 5, 'Mon numéro de sécurité sociale est {nir}. Pouvez-vous vérifier le formulaire de {name} ?'],
  // Code and config
  ['code', 'en', 16, 'Why does this fail?\n\n```\n{secretline}\nDATABASE_URL=postgres://app:{urlpassword}@[[ipAddress|10.0.3.12]]:5432/orders\nLOG_LEVEL=debug\n```'],
  ['code', 'en', 8, 'Fix my docker-compose:\n\nservices:\n  api:\n    image: acme/api:1.4.2\n    environment:\n      - {secretline}\n      - REDIS_HOST=redis\n    ports:\n      - "8080:8080"'],
  ['code', 'en', 6, 'This request returns 401, why?\n\ncurl -H "Authorization: Bearer {jwt}" https://api.example.com/v1/orders?limit=20'],
  ['code', 'en', 8, 'Nginx keeps blocking {ip}, here is the log line:\n{ip} - - [03/Jun/2024:14:30:12 +0000] "GET /api/v2/health HTTP/1.1" 403 153 "-" "curl/8.4.0"'],
  ['code', 'en', 6, 'Write a SQL insert for this row: name={name}, email={email}, phone={phone}, city={city}'],
  ['code', 'en', 4, 'Parse this JSON in Python:\n{"customer": {"name": "{name}", "email": "{email}", "iban": "{iban}"}, "order_id": 99812, "version": "1.2.3"}'],
  // Chat, several languages
  ['chat', 'en', 10, 'my friend {lowername} needs help with his resume, can you give tips? he lives in {city}'],
  ['chat', 'en', 6, 'hi, I am {name} and I need a birthday message for my colleague {first}, she turns 40'],
  ['chat', 'es', 6, 'Hola, me llamo {name}, tengo {age} y vivo en {address}. ¿Me ayudas con una carta de presentación?'],
  ['chat', 'fr', 6, "Salut ! C'est {name}. Mon téléphone : {phone}. Tu peux m'aider à écrire un message pour {first} ?"],
  ['chat', 'de', 6, 'Hallo, ich bin {name} aus {city}. Meine Nummer ist {phone}, kannst du mir bei einer Bewerbung helfen?'],
  ['chat', 'ru', 6, 'Привет! Меня зовут {name}, мой e-mail {email}. Помоги написать письмо начальнику.'],
  ['chat', 'pl', 5, 'Cześć, jestem {name}, mój numer to {phone}. Pomóż mi napisać CV.'],
  ['chat', 'zh', 6, '请帮我写一封邮件给{cjkname}先生，感谢他上周的帮助。我的邮箱是{email}。'],
  ['chat', 'ja', 4, '{cjkname}さんへのお礼のメールを書いてください。電話番号は{phone}です。'],
  ['chat', 'vi', 4, 'Xin chào, tôi là {name}. Email của tôi là {email}. Bạn có thể giúp tôi viết thư xin việc không?'],
  ['chat', 'pt', 4, 'Olá, sou {name} e moro em {address}. Pode revisar meu currículo?'],
  ['chat', 'it', 4, 'Ciao, sono {name}, il mio IBAN è {iban}. Puoi scrivere una email al mio commercialista?'],
  ['chat', 'en', 6, "Can you check {name}'s message? He wrote from {email} and said his card {card} was declined."],
  ['chat', 'en', 4, '[[name|JOHN SMITH]] called about the contract. Please email {email} and call {phone}.'],
  // More letters, notes, tickets and config
  ['letter', 'en', 8, 'Proofread please:\n\nHello {first},\nThe package for {name} should go to {address}, not to the office. If nobody is home, ring {phone}.\nCheers,\n{first}'],
  ['letter', 'en', 6, 'Translate to German: "Ms {name} has lived at {address} since 2015 and pays her rent from account {iban}."'],
  ['letter', 'es', 6, 'Traduce al inglés: Estimada {first}: le escribo para confirmar la cita. Mi dirección es {address} y mi teléfono {phone}. Atentamente, {name}'],
  ['medical', 'en', 8, 'Nursing handover: bed 4, {name}, {age}, admitted with chest pain, known {condition}, allergic to penicillin. Next of kin: {name}, {phone}.'],
  ['medical', 'en', 6, 'Vet? No, this is for me: I gained [[weight|6 kg]] this winter, I now weigh {weight}. Born {dob}. Is that a problem with {condition}?'],
  ['medical', 'fr', 4, 'Résume ce compte rendu : patiente {name}, née le {dob}, suivie pour {condition}, poids {weight}.'],
  ['ticket', 'en', 8, 'Escalation from {name} <{email}>: the VPN gateway at {ip} drops connections every 10 minutes. Callback {phone}.'],
  ['ticket', 'en', 6, 'Fraud check: card {card} used from {ip} in {city} five minutes after a purchase in another country. Customer: {name}.'],
  ['ticket', 'en', 5, 'Background check form: full name {name}, date of birth {dob}, SSN {ssn}, current address {address}.'],
  ['ticket', 'es', 4, 'Formulario: nombre {name}, DNI {dni}, domicilio {address}, teléfono {phone}.'],
  ['code', 'en', 8, 'Is this config safe to commit?\n\n[database]\nhost = {ip}\nuser = admin\n{secretline}\n\n[smtp]\nfrom = {email}'],
  ['code', 'en', 5, 'My script prints this, what does it mean?\n\nconnecting to mongodb://root:{urlpassword}@{ip}:27017/admin ... ECONNREFUSED'],
  ['code', 'en', 5, 'Add validation to this test fixture:\nconst user = { name: "{name}", email: "{email}", phone: "{phone}", dob: "{dob}" };'],
  ['chat', 'en', 6, 'write a wedding speech for my brother {first} and his wife {first}, they met in {city}'],
  ['chat', 'en', 5, 'please reply to {lowername} and tell him the meeting moved to thursday'],
  ['chat', 'de', 5, 'Liebe {first}, danke für alles! Schreib mir an {email}. – Kannst du den Text verbessern?'],
  ['chat', 'nl', 4, 'Hoi, ik ben {name} en woon op {address}. Kun je mijn sollicitatiebrief nakijken?'],
  // Harder: names in no list without a cue, places without a number or postcode.
  ['chat', 'en', 8, 'Summarise the thread: {rarename} approved the budget, but {rarename} wants another review before Friday.'],
  ['chat', 'en', 6, 'Write a birthday card for {rarename} from all of us in accounts.'],
  ['chat', 'en', 6, 'The keys are at {informalplace}, ask the neighbour if nobody answers.'],
  ['chat', 'ko', 3, '{cjkname}님께 감사 편지를 써 주세요. 제 이메일은 {email}입니다.'],
];

// Prompts with nothing private: the near-misses false alarms come from.
const NEGATIVES = [
  ['chat', 'en', 'The Grace period ends on Friday. Mark the task as done and chase the invoice.'],
  ['chat', 'en', 'Chase the invoice with finance, then Sue the contractor if they still do not pay. Will you remind me?'],
  ['chat', 'en', 'May I ask how to merge two dictionaries in Python 3.12?'],
  ['code', 'en', 'The job started at 2024-06-03 14:30 and finished at 2024-06-03 15:02. Why did it take so long?'],
  ['code', 'en', 'Timestamps from the log: 1717425012345, 1717425012871, 1717425013402. How do I convert them to dates?'],
  ['ticket', 'en', 'Order 4929371834567213 and order 5312678834125581 were shipped together. Can you draft the confirmation?'],
  ['ticket', 'en', 'Invoice numbers 2024061812, 4155550100 and 3125550199 are overdue. Write a reminder to the client.'],
  ['code', 'en', 'We upgraded from 1.2.3.4 to 1.2.3.5 and the server on 127.0.0.1 now binds to 0.0.0.0 by default. Is that safe?'],
  ['ticket', 'en', 'See ticket #4938-2211 and build 20240512.4 for the regression.'],
  ['chat', 'en', 'I have 10 years of experience and lead a team of 5. How should I ask for a raise?'],
  ['chat', 'en', 'The parcel weighs 2 kg and costs 14.99 to ship. Is that a good price?'],
  ['code', 'en', 'const user = await db.users.findOne({ where: { id: req.params.id } });\nif (!user) return res.status(404).json({ error: "not found" });'],
  ['code', 'en', 'SELECT name, email FROM customers WHERE created_at > NOW() - INTERVAL 30 DAY ORDER BY name;'],
  ['chat', 'en', 'Please Send The Report On Monday And Copy The Team Lead.'],
  ['chat', 'en', 'Dear Sir or Madam, I am writing to ask about the opening hours of the library.'],
  ['chat', 'en', 'Hi team, the standup moves to 10:30 tomorrow. Bring your laptops.'],
  ['chat', 'en', 'What is the boiling point of water at high altitude and why does it change?'],
  ['chat', 'en', 'Explain the difference between TCP and UDP in simple terms.'],
  ['code', 'en', 'git log --oneline | head -20 shows commit 4f2a9c1 twice. How do I squash them?'],
  ['chat', 'de', 'Kannst du mir erklären, wie man einen guten Sauerteig ansetzt? Das Brot soll am Sonntag fertig sein.'],
  ['chat', 'fr', 'Quelle est la différence entre le passé composé et l’imparfait ? Donne-moi des exemples.'],
  ['chat', 'es', '¿Cuál es la mejor manera de aprender a programar en JavaScript desde cero?'],
  ['chat', 'ru', 'Объясни, пожалуйста, как работает сборщик мусора в Java.'],
  ['chat', 'zh', '请解释一下什么是机器学习，用简单的语言。'],
  ['chat', 'ja', '日本の桜の季節はいつですか？おすすめの場所も教えてください。'],
  ['code', 'en', 'My regex ^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$ rejects valid emails. What is wrong?'],
  ['code', 'en', 'docker run -p 8080:80 -v /data:/var/lib/data nginx:1.25.3'],
  ['code', 'en', 'The hash is 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08. Is SHA-256 enough for passwords?'],
  ['ticket', 'en', 'Version 2.14.0 of the app crashes on Android 14 when the user rotates the screen.'],
  ['chat', 'en', 'Will it rain in May? I am planning a garden party.'],
  ['chat', 'en', 'How do I compute the 95th percentile of latencies in PromQL?'],
  ['code', 'en', 'for (let i = 0; i < 1000000; i++) { total += prices[i] * 1.19; }'],
  ['chat', 'en', 'The meeting room on floor 3 has 12 seats and a projector.'],
  ['chat', 'en', 'Give me a recipe for 4 people with 500 g of pasta and 200 g of spinach.'],
  ['ticket', 'en', 'Error code 0x80070005 when installing update KB5034441 on Windows 10.'],
  ['code', 'en', 'PORT=3000\nNODE_ENV=production\nLOG_LEVEL=info\nMAX_CONNECTIONS=100'],
  ['chat', 'en', 'Grace Period Policy: payments received within 15 days of the due date incur no late fee.'],
  ['chat', 'en', 'Can you summarise the plot of Pride and Prejudice in five sentences?'],
  ['chat', 'en', 'What are the pros and cons of remote work for a small team?'],
  ['chat', 'en', 'Write a haiku about the first snow of winter.'],
  ['chat', 'en', 'How long should I boil an egg for a runny yolk?'],
  ['chat', 'en', 'Is it better to rent or buy a flat when interest rates are high?'],
  ['chat', 'en', 'Turn these notes into a paragraph: budget approved, launch in Q3, hiring two designers.'],
  ['chat', 'en', 'What does "break a leg" mean and where does it come from?'],
  ['chat', 'en', 'Suggest a name for a bakery that sells sourdough and cinnamon rolls.'],
  ['chat', 'en', 'My sister and I are planning a trip to the mountains in August. What should we pack?'],
  ['chat', 'en', 'How can I politely decline a meeting invitation from my manager?'],
  ['chat', 'en', 'Bill the client for 12 hours and Grant access to the shared drive. Summarise these two tasks.'],
  ['chat', 'en', 'Rose petals, Lily pads and Iris flowers: write a short poem about a pond.'],
  ['chat', 'en', 'Frank feedback is welcome: is my introduction too long?'],
  ['medical', 'en', 'What are the common side effects of ibuprofen?'],
  ['medical', 'en', 'How much water should an adult drink per day?'],
  ['medical', 'en', 'Explain what a blood pressure reading of 120 over 80 means.'],
  ['ticket', 'en', 'The export to CSV fails for reports with more than 65,536 rows. Steps: open Reports, choose Export, wait 2 minutes.'],
  ['ticket', 'en', 'Customer asked why the 30-day trial ended after 28 days. Draft a friendly answer.'],
  ['ticket', 'en', 'Priority P2: checkout page loads in 4.2 s on mobile, target is 2 s.'],
  ['ticket', 'en', 'Tracking number 1Z999AA10123456784 shows no movement for 5 days. Write a reply template.'],
  ['code', 'en', 'What does this error mean? TypeError: Cannot read properties of undefined (reading "map") at App.jsx:42:17'],
  ['code', 'en', 'kubectl get pods -n staging shows CrashLoopBackOff for api-7d9f8b6c5-x2k4z. How do I debug it?'],
  ['code', 'en', 'import pandas as pd\ndf = pd.read_csv("sales_2024.csv")\nprint(df.groupby("region")["revenue"].sum())'],
  ['code', 'en', 'Why is 0.1 + 0.2 != 0.3 in JavaScript?'],
  ['code', 'en', 'server {\n  listen 443 ssl;\n  server_name example.com;\n  location / { proxy_pass http://127.0.0.1:3000; }\n}'],
  ['code', 'en', 'pip install numpy==1.26.4 fails with "Failed building wheel". I use Python 3.12.1 on macOS 14.4.'],
  ['code', 'en', 'The UUID 550e8400-e29b-41d4-a716-446655440000 appears twice in the table. How do I find duplicates in SQL?'],
  ['code', 'en', 'CREATE TABLE users (id SERIAL PRIMARY KEY, name TEXT NOT NULL, email TEXT UNIQUE, created_at TIMESTAMP);'],
  ['code', 'en', 'password_min_length = 12\nsession_timeout_minutes = 30\nallowed_hosts = ["localhost"]'],
  ['chat', 'de', 'Wie viele Einwohner hat Deutschland und welche Städte sind am größten?'],
  ['chat', 'de', 'Schreib mir bitte eine kurze Einladung zum Sommerfest im Garten.'],
  ['chat', 'fr', 'Comment préparer une bonne pâte à crêpes pour 6 personnes ?'],
  ['chat', 'es', 'Dame ideas para un regalo de cumpleaños de menos de 30 euros.'],
  ['chat', 'it', 'Qual è la differenza tra un mutuo a tasso fisso e uno variabile?'],
  ['chat', 'nl', 'Hoe schrijf ik een goede samenvatting van een wetenschappelijk artikel?'],
  ['chat', 'pl', 'Jak nauczyć się szybko pisać na klawiaturze?'],
  ['chat', 'pt', 'Quais são os melhores exercícios para fortalecer as costas?'],
  ['chat', 'vi', 'Làm thế nào để học tiếng Anh hiệu quả mỗi ngày?'],
  ['chat', 'ko', '한국의 전통 음식을 추천해 주세요.'],
  ['chat', 'ar', 'ما هي أفضل طريقة لتعلم البرمجة؟'],
  ['chat', 'en', 'Which is faster: an array lookup or a hash map lookup for 10,000 items?'],
];

const SECRET_LINES = () => {
  const [key, value] = pick(SECRET_ASSIGNMENTS);
  return { prefix: key, value };
};

function render(template) {
  const labels = [];
  let text = '';
  let rest = template;
  const slot = /\{(\w+)\}|\[\[(\w+)\|([^\]]+)\]\]/;
  for (;;) {
    const match = slot.exec(rest);
    if (!match) break;
    text += rest.slice(0, match.index);
    rest = rest.slice(match.index + match[0].length);
    let category;
    let value;
    if (match[2]) {
      category = match[2];
      value = match[3];
    } else if (match[1] === 'secretline') {
      const line = SECRET_LINES();
      text += line.prefix;
      category = 'secret';
      value = line.value;
    } else if (SLOTS[match[1]]) {
      const [slotCategory, draw] = SLOTS[match[1]];
      category = slotCategory;
      value = draw();
    } else {
      text += match[0];
      continue;
    }
    labels.push({ start: text.length, end: text.length + value.length, category, text: value });
    text += value;
  }
  text += rest;
  return { text, labels };
}

const prompts = [];
for (const [genre, lang, copies, template] of T) {
  const seen = new Set();
  for (let copy = 0, tries = 0; copy < copies && tries < copies * 10; tries += 1) {
    const { text, labels } = render(template);
    if (seen.has(text)) continue;
    seen.add(text);
    copy += 1;
    prompts.push({ genre, lang, text, labels });
  }
}
for (const [genre, lang, text] of NEGATIVES) prompts.push({ genre, lang, text, labels: [] });

const target = fileURLToPath(new URL('../bench-data/labelled-prompts.jsonl', import.meta.url));
fs.mkdirSync(new URL('../bench-data/', import.meta.url), { recursive: true });
fs.writeFileSync(target, prompts.map((prompt, index) => JSON.stringify({ id: index + 1, ...prompt })).join('\n') + '\n');
const counts = {};
for (const prompt of prompts) for (const label of prompt.labels) counts[label.category] = (counts[label.category] ?? 0) + 1;
process.stdout.write(`${prompts.length} prompts (${NEGATIVES.length} with nothing private): ${JSON.stringify(counts)}\n${target}\n`);
